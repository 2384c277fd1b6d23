// Memory for the tables' larger bucket arrays (see MarkedIds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace stats {

// Carved in order from mappings that the kernel may back with 2 MiB pages (MADV_HUGEPAGE):
// with some 10^6 entries the tables hold tens of MiB, thousands of 4 KiB pages, and a
// random probe would miss the TLB as well as the cache. A freed array's pages go back to
// the system at once and its addresses stay reserved, never handed out again: what
// Allocate gives is always fresh and zeroed, and no other mapping of the process can come
// to lie within a mapping of this memory (which is unmapped whole when all its arrays are
// freed). Safe to share between threads: a table takes memory only when it grows.
class TableMemory {
 public:
  static constexpr std::size_t kPage = 4096;
  // What a mapping holds at least.
  static constexpr std::size_t kMappingBytes = std::size_t{64} << 20;

  // The one the tables share. Never destroyed: a table that outlives main (held by a
  // static) gives its memory back during exit, after function-local statics are gone.
  static TableMemory& Instance();

  TableMemory() = default;
  ~TableMemory();
  TableMemory(const TableMemory&) = delete;
  TableMemory& operator=(const TableMemory&) = delete;

  // Zeroed, page-aligned, `bytes` a multiple of kPage; null when the system has no more.
  void* Allocate(std::size_t bytes);
  // What Allocate gave, with the same size.
  void Free(void* p, std::size_t bytes);

 private:
  struct Mapping {
    std::uintptr_t begin, end, next;
    std::size_t live;  // bytes handed out and not freed
  };

  bool Map(std::size_t size);

  std::mutex mutex_;
  std::vector<Mapping> mappings_;  // the last one is being carved
};

}  // namespace stats
