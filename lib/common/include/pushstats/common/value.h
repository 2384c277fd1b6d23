// Loosely typed document values: what a decoded store document holds and what the
// helpers and the store layer take. No store library is needed to use them.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Third-party code, kept out of the warnings a consumer builds its own code with.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "pushstats/third_party/tsl/ordered_map.h"
#pragma GCC diagnostic pop

namespace pushstats::common {

// The 12-byte document id; its text form is 24 lower-case hex digits.
class ObjectId {
 public:
  using Bytes = std::array<std::uint8_t, 12>;

  ObjectId() = default;  // all zero
  explicit ObjectId(const Bytes& bytes) : bytes_(bytes) {}

  // 24 hex digits, either case; anything else gives no id.
  static std::optional<ObjectId> FromHex(std::string_view hex);

  const Bytes& bytes() const { return bytes_; }
  std::string Hex() const;
  void AppendHex(std::string& out) const;

  friend bool operator==(const ObjectId&, const ObjectId&) = default;

 private:
  Bytes bytes_{};
};

struct Null {
  friend bool operator==(Null, Null) = default;
};

// A number the program itself builds (bounds, flags, counts). It goes to the store as a
// 32-bit integer while it fits and as a 64-bit integer beyond; an explicit int64_t always
// goes as a 64-bit integer.
struct NativeInt {
  std::int64_t value = 0;
  friend bool operator==(NativeInt, NativeInt) = default;
};

// A BSON date: milliseconds since the Unix epoch.
struct DateTime {
  std::int64_t millis = 0;
  friend bool operator==(DateTime, DateTime) = default;
};

// Any other BSON kind (binary, regex, timestamp, decimal128, ...), kept as a one-element
// BSON document with an empty key so that it can be written back unchanged.
struct OtherBson {
  std::uint8_t type = 0;
  std::string element_document;
  friend bool operator==(const OtherBson&, const OtherBson&) = default;
};

struct DocMap;
// Documents are shared by reference: handing a DocMapPtr on hands the same map.
using DocMapPtr = std::shared_ptr<DocMap>;
struct Value;
using List = std::vector<Value>;

struct Value {
  using Storage = std::variant<std::monostate,  // absent
                               Null, std::string, std::int8_t, std::int16_t, std::int32_t,
                               std::int64_t, NativeInt, double, float, bool, ObjectId,
                               DateTime, DocMapPtr, List, OtherBson>;

  Storage v;

  Value() = default;
  Value(Null n) : v(n) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::int8_t i) : v(i) {}
  Value(std::int16_t i) : v(i) {}
  Value(std::int32_t i) : v(i) {}
  Value(std::int64_t i) : v(i) {}
  // Every other integer type: signed ones by their size, unsigned ones as the next wider
  // signed kind (8 and 16 bits as int32, 32 bits as int64). BSON has no unsigned integers,
  // so a 64-bit unsigned value must fit int64: beyond 2^63 - 1 it throws std::out_of_range.
  // Characters are not among them ('a' stays the int32 it always was).
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
             !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>)
  Value(T i) : v(Widened(i)) {}
  // A null pointer is no text and no document.
  Value(std::nullptr_t) = delete;
  Value(NativeInt i) : v(i) {}
  Value(double d) : v(d) {}
  Value(float f) : v(f) {}
  Value(bool b) : v(b) {}
  Value(ObjectId id) : v(id) {}
  Value(DateTime d) : v(d) {}
  Value(DocMapPtr m) : v(std::move(m)) {}
  Value(List l) : v(std::move(l)) {}
  Value(OtherBson o) : v(std::move(o)) {}

  // A native integer (see NativeInt).
  static Value Int(std::int64_t i) { return Value(NativeInt{i}); }

  bool absent() const { return std::holds_alternative<std::monostate>(v); }
  template <class T>
  const T* get() const { return std::get_if<T>(&v); }
  template <class T>
  T* get() { return std::get_if<T>(&v); }
  // The map of a document value, or null for every other kind.
  DocMap* doc() const;

  // Absent and null are never shared maps; two documents compare as DocMaps do.
  friend bool operator==(const Value& a, const Value& b);

 private:
  template <class T>
  static auto Widened(T i) {
    if constexpr (std::is_signed_v<T> ? sizeof(T) <= sizeof(std::int32_t) : sizeof(T) < sizeof(std::int32_t)) {
      return static_cast<std::int32_t>(i);
    } else if constexpr (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t)) {
      return static_cast<std::int64_t>(i);
    } else {
      return FromUnsigned64(i);
    }
  }
  // The value as int64, or std::out_of_range beyond it.
  static std::int64_t FromUnsigned64(std::uint64_t u);
};

// A document: a hash map that keeps its keys in the order they were added (built, parsed
// from text or read from the store), which is the order they go to the store in; the
// store compares embedded documents field by field in order. Assigning to a key that is
// already there keeps its place; erase is linear (it closes the gap). References to values
// stay valid while keys are added, not across an erase. Iteration hands out the entries
// read-only: change a value through the iterator's value() or by its key.
struct DocMap : tsl::ordered_map<std::string, Value> {
  using ordered_map::ordered_map;
  // By content: the same keys with equal values, in any order (iterate to compare orders).
  friend bool operator==(const DocMap& a, const DocMap& b);
};

// A new, empty shared document.
DocMapPtr NewDoc();
// A new shared document holding the given entries.
DocMapPtr NewDoc(std::initializer_list<DocMap::value_type> entries);

// The name of a value's kind, for messages ("text", "int32", "document", ...).
std::string_view KindName(const Value& v);

}  // namespace pushstats::common
