#include "stats_job/core/table_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <iterator>

namespace stats {

namespace {

constexpr std::size_t kHugePage = 2 << 20;

std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// The pages go back, the addresses stay reserved and inaccessible. Unmapped, they could be
// handed to another mapping of the process, which the unmapping of the whole mapping
// would then take away. Not MADV_DONTNEED: khugepaged would collapse the emptied pages of
// a huge-page range back into a resident huge page.
void Release(void* p, std::size_t bytes) {
  if (mmap(p, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED) {
    // Out of mappings (the process's limit on their number): dropped in place.
    madvise(p, bytes, MADV_DONTNEED);
  }
}

}  // namespace

TableMemory& TableMemory::Instance() {
  static TableMemory* const memory = new TableMemory;
  return *memory;
}

TableMemory::~TableMemory() {
  for (const Mapping& m : mappings_) munmap(reinterpret_cast<void*>(m.begin), m.end - m.begin);
}

void* TableMemory::Allocate(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  if (mappings_.empty() || mappings_.back().end - mappings_.back().next < bytes) {
    // Address space only: pages are taken as they are first touched.
    if (!Map(std::max(kMappingBytes, RoundUp(bytes, kHugePage)))) return nullptr;
  }
  Mapping& m = mappings_.back();
  const std::uintptr_t at = m.next;
  m.next += bytes;
  m.live += bytes;
  return reinterpret_cast<void*>(at);
}

void TableMemory::Free(void* p, std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  for (auto m = mappings_.begin(); m != mappings_.end(); ++m) {
    if (at < m->begin || at >= m->end) continue;
    m->live -= bytes;
    if (m->live == 0 && std::next(m) != mappings_.end()) {
      munmap(reinterpret_cast<void*>(m->begin), m->end - m->begin);
      mappings_.erase(m);
    } else {
      Release(p, bytes);
    }
    return;
  }
}

bool TableMemory::Map(std::size_t size) {
  // Over-allocated by a huge page so that the mapping can start on a huge-page boundary.
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  if (raw == MAP_FAILED) return false;
  const auto rawBegin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t begin = RoundUp(rawBegin, kHugePage);
  if (begin > rawBegin) munmap(raw, begin - rawBegin);
  if (const std::uintptr_t tail = rawBegin + size + kHugePage - (begin + size); tail > 0) {
    munmap(reinterpret_cast<void*>(begin + size), tail);
  }
#ifdef MADV_HUGEPAGE
  madvise(reinterpret_cast<void*>(begin), size, MADV_HUGEPAGE);  // a hint: refused is fine
#endif
  mappings_.push_back({begin, begin + size, begin, 0});
  return true;
}

}  // namespace stats
