// Helpers shared by the fuzz targets: a strict comparison of decoded values and a check
// that aborts (so that libFuzzer keeps the input) with a message.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "pushstats/common/value.h"

namespace fuzz {

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(cond)                     \
  do {                                       \
    if (!(cond)) ::fuzz::Fail(#cond);        \
  } while (0)

bool SameDoc(const pushstats::common::DocMap& a, const pushstats::common::DocMap& b, bool nullIsAbsent);

// Equal kind and content. Doubles compare by bits (NaN equals itself). With nullIsAbsent
// an absent value equals a null (the encoder writes absent as null).
inline bool SameValue(const pushstats::common::Value& a, const pushstats::common::Value& b, bool nullIsAbsent) {
  const auto nullish = [](const pushstats::common::Value& v) {
    return v.absent() || v.get<pushstats::common::Null>() != nullptr;
  };
  if (nullIsAbsent && nullish(a) && nullish(b)) return true;
  if (a.v.index() != b.v.index()) return false;
  if (const double* da = a.get<double>()) {
    return std::bit_cast<std::uint64_t>(*da) == std::bit_cast<std::uint64_t>(*b.get<double>());
  }
  if (const pushstats::common::DocMap* ma = a.doc()) {
    const pushstats::common::DocMap* mb = b.doc();
    return mb && SameDoc(*ma, *mb, nullIsAbsent);
  }
  if (a.get<pushstats::common::DocMapPtr>()) return b.doc() == nullptr;  // both null pointers
  if (const pushstats::common::List* la = a.get<pushstats::common::List>()) {
    const pushstats::common::List& lb = *b.get<pushstats::common::List>();
    if (la->size() != lb.size()) return false;
    for (std::size_t i = 0; i < la->size(); ++i) {
      if (!SameValue((*la)[i], lb[i], nullIsAbsent)) return false;
    }
    return true;
  }
  return a.v == b.v;
}

// The same keys in the same order, with the same values.
inline bool SameDoc(const pushstats::common::DocMap& a, const pushstats::common::DocMap& b, bool nullIsAbsent) {
  if (a.size() != b.size()) return false;
  auto other = b.begin();
  for (const auto& [key, value] : a) {
    if (other->first != key || !SameValue(value, other->second, nullIsAbsent)) return false;
    ++other;
  }
  return true;
}

}  // namespace fuzz
