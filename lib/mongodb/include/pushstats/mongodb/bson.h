// BSON documents read in place (ForEachField and the readers of one field), a reply the
// driver fills in, and the conversions between BSON and the loosely typed document map.
// The owning BsonDocument and the borrowed BsonView are in handles.h.
#pragma once

#include <bson/bson.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "pushstats/common/status.h"
#include "pushstats/common/value.h"
#include "pushstats/mongodb/handles.h"

namespace pushstats::mongodb {

// Documents nested deeper than this are refused both ways; it also stops a map that
// contains itself.
inline constexpr int kMaxDepth = 128;

// A reply document that the driver fills in; destroyed with this. Initialised empty, so it
// is valid whether or not the driver reached the point of filling it.
class BsonReply {
 public:
  BsonReply() { bson_init(&doc_); }
  ~BsonReply() { bson_destroy(&doc_); }
  BsonReply(const BsonReply&) = delete;
  BsonReply& operator=(const BsonReply&) = delete;

  bson_t* get() { return &doc_; }
  const bson_t* get() const { return &doc_; }

 private:
  bson_t doc_;
};

namespace detail {

// Steps an initialised iterator through the rest of its document; see ForEachField.
template <class Fn>
bool WalkFields(bson_iter_t& it, Fn&& fn) {
  while (bson_iter_next(&it)) {
    // What bson_iter_key and bson_iter_key_len give, without two calls per field: the key
    // starts at it.key and its NUL ends just before the value at it.d1.
    const std::string_view key(bson_iter_key_unsafe(&it), it.d1 - it.key - 1);
    const bson_iter_t& field = it;
    if constexpr (std::is_same_v<std::invoke_result_t<Fn&, std::string_view, const bson_iter_t&>,
                                 bool>) {
      if (!fn(key, field)) return true;
    } else {
      fn(key, field);
    }
  }
  // bson_iter_next stops both at the end and at a malformed element; only the latter
  // leaves an error offset behind.
  return it.err_off == 0;
}

}  // namespace detail

// Calls fn(std::string_view key, const bson_iter_t& field) for each field of a borrowed
// document, in order, without allocating. fn may return bool: false stops the walk (not a
// failure). Returns false when the document is corrupt; fn has then seen the fields before
// the fault. The key and the iterator are valid during the call only.
template <class Fn>
bool ForEachField(const bson_t& doc, Fn&& fn) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return false;
  return detail::WalkFields(it, fn);
}

// The same for a view; an empty view is no document and gives false.
template <class Fn>
bool ForEachField(const BsonView& doc, Fn&& fn) {
  return doc && ForEachField(*doc.get(), std::forward<Fn>(fn));
}

// DocMap to BSON, fields in the map's order. Native integers go out as int32 while they
// fit and as int64 beyond; int8/int16 as int32, floats as doubles, absent values as null.
// Fails (kInvalidArgument, the reason naming the key path, "a.b.0") for a key holding a
// NUL byte, a key or a text that is not well-formed UTF-8, at any depth, a document nested
// deeper than kMaxDepth, or one beyond BSON's size.
common::StatusOr<BsonDocument> ToBson(const common::DocMap& doc);

// BSON to DocMap: out is refilled and ends holding exactly the document's fields, in its
// order, each a Value of its kind, an array a plain List; a repeated key keeps its first
// place and its last value. out's storage is reused where it can be (see
// MgoIter::Next(DocMap&)). Fails (kInvalidArgument) for corrupt BSON or nesting deeper than
// kMaxDepth; the fields decoded before the fault are then in out.
common::Status FromBson(const bson_t& doc, common::DocMap& out);

// The value at an iterator's position, documents and arrays decoded in full; out's storage
// is reused where it can be. Fails as FromBson.
common::Status ValueFromIter(const bson_iter_t& it, common::Value& out);

// IntAll of the value at an iterator's position, read in place: integers and doubles by
// their value, text by its digits, every other kind 0.
std::int64_t IntAllFromIter(const bson_iter_t& it);

// The text of a UTF-8 element, borrowed from the document, or nothing for other kinds.
std::optional<std::string_view> TextFromIter(const bson_iter_t& it);

}  // namespace pushstats::mongodb
