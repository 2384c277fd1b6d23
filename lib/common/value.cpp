/*
 * Converts, compares and names values. Object ids go to and from 24 hex digits, and unsigned
 * integers are narrowed with a check. Equality of values and of maps call each other, so nested
 * documents compare by content.
 */
#include "pushstats/common/value.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace pushstats::common {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<ObjectId> ObjectId::FromHex(std::string_view hex) {
  // Keeps both reads below in range. Digits of either case pass: "4f" becomes 4 << 4 | 15 = 79.
  if (hex.size() != 24) return std::nullopt;
  Bytes bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int hi = HexDigit(hex[2 * i]);
    const int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return ObjectId(bytes);
}

void ObjectId::AppendHex(std::string& out) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes_) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
}

std::string ObjectId::Hex() const {
  std::string out;
  out.reserve(24);
  AppendHex(out);
  return out;
}

std::int64_t Value::FromUnsigned64(std::uint64_t u) {
  // 2^63 - 1 passes; 2^63 does not fit the signed type, so it throws.
  if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw std::out_of_range("unsigned value " + std::to_string(u) +
                            " is beyond the largest 64-bit signed integer, the largest BSON integer");
  }
  return static_cast<std::int64_t>(u);
}

DocMap* Value::doc() const {
  const DocMapPtr* p = get<DocMapPtr>();
  return p ? p->get() : nullptr;
}

bool operator==(const Value& a, const Value& b) {
  const DocMap* da = a.doc();
  const DocMap* db = b.doc();
  // The variant's own comparison would compare the map pointers, not the contents. Null pointers
  // count as no document: two of them reach that comparison and are equal.
  if (da || db) {
    if (!da || !db) return false;
    return da == db || *da == *db;
  }
  return a.v == b.v;
}

bool operator==(const DocMap& a, const DocMap& b) {
  if (a.size() != b.size()) return false;
  // Order does not count: with equal sizes and unique keys, finding each entry of a in b is
  // enough.
  for (const auto& [key, value] : a) {
    const auto other = b.find(key);
    if (other == b.end() || !(value == other->second)) return false;
  }
  return true;
}

DocMapPtr NewDoc() { return std::make_shared<DocMap>(); }

DocMapPtr NewDoc(std::initializer_list<DocMap::value_type> entries) {
  return std::make_shared<DocMap>(entries);
}

std::string_view KindName(const Value& v) {
  static constexpr std::string_view kNames[] = {
      "absent", "null",   "text", "int8",     "int16", "int32",    "int64", "int",
      "double", "float",  "bool", "objectid", "date",  "document", "list",  "bson value"};
  // Checks the count only: the names must also follow the order of the variant's alternatives.
  static_assert(std::size(kNames) == std::variant_size_v<Value::Storage>);
  return kNames[v.v.index()];
}

}  // namespace pushstats::common
