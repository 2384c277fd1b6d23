#include "pushstats/mongodb/bson.h"

#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "pushstats/common/common.h"

namespace pushstats::mongodb {

using common::DocMap;
using common::Value;

namespace {

bool SetError(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// The keys from the top-level document down to a field, as links from the field up; made
// on the stack as the walk descends, spelled out only for a message.
struct KeyPath {
  const KeyPath* parent;
  std::string_view key;
};

// The offset of the first byte that is not part of well-formed UTF-8 (RFC 3629: no
// overlong forms, no surrogates, nothing beyond U+10FFFF), or nothing when all are.
std::optional<std::size_t> IllFormedUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    if (i + 1 >= n || s[i + 1] < low || s[i + 1] > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (i + k >= n || s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
    }
    i += length;
  }
  return std::nullopt;
}

// The path as a message shows it: keys joined by '.', bytes that are not printable ASCII
// as \xHH, so that the line stays readable text whatever the keys hold.
std::string PathText(const KeyPath* path) {
  std::vector<std::string_view> keys;
  for (; path; path = path->parent) keys.push_back(path->key);
  std::string text;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!text.empty()) text.push_back('.');
    for (const char c : *it) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x7F || c == '\\') {
        text += fmt::format("\\x{:02x}", byte);
      } else {
        text.push_back(c);
      }
    }
  }
  return text;
}

bool AppendValue(bson_t* out, std::string_view key, const Value& value, int depth, const KeyPath& path,
                 std::string* error);

// Every key and every text of the document is checked as it is appended: the store would
// read ill-formed UTF-8 as something else (U+FFFD in place of the bytes), so a filter
// holding it would match nothing and a write would store other text than was given.
bool AppendDoc(bson_t* out, const DocMap& doc, int depth, const KeyPath* parent, std::string* error) {
  if (depth > kMaxDepth) {
    return SetError(error, fmt::format("document nested deeper than {} levels", kMaxDepth));
  }
  for (const auto& [key, value] : doc) {
    const KeyPath path{parent, key};
    if (key.find('\0') != std::string::npos) {
      return SetError(error, fmt::format("document key \"{}\" holds a NUL byte", PathText(&path)));
    }
    if (const auto at = IllFormedUtf8(key)) {
      return SetError(error, fmt::format("document key \"{}\" is not UTF-8: ill-formed byte at {}", PathText(&path),
                                         *at + 1));
    }
    if (!AppendValue(out, key, value, depth, path, error)) return false;
  }
  return true;
}

bool AppendValue(bson_t* out, std::string_view key, const Value& value, int depth, const KeyPath& path,
                 std::string* error) {
  const char* k = key.data();
  const int kl = static_cast<int>(key.size());
  const bool ok = std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, common::Null>) {
          return bson_append_null(out, k, kl);
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (const auto at = IllFormedUtf8(x)) {
            return SetError(error, fmt::format("text at \"{}\" is not UTF-8: ill-formed byte at {}",
                                               PathText(&path), *at + 1));
          }
          return bson_append_utf8(out, k, kl, x.data(), static_cast<int>(x.size()));
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                             std::is_same_v<T, std::int32_t>) {
          return bson_append_int32(out, k, kl, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return bson_append_int64(out, k, kl, x);
        } else if constexpr (std::is_same_v<T, common::NativeInt>) {
          if (x.value >= std::numeric_limits<std::int32_t>::min() &&
              x.value <= std::numeric_limits<std::int32_t>::max()) {
            return bson_append_int32(out, k, kl, static_cast<std::int32_t>(x.value));
          }
          return bson_append_int64(out, k, kl, x.value);
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
          return bson_append_double(out, k, kl, static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          return bson_append_bool(out, k, kl, x);
        } else if constexpr (std::is_same_v<T, common::ObjectId>) {
          bson_oid_t oid;
          std::memcpy(oid.bytes, x.bytes().data(), sizeof oid.bytes);
          return bson_append_oid(out, k, kl, &oid);
        } else if constexpr (std::is_same_v<T, common::DateTime>) {
          return bson_append_date_time(out, k, kl, x.millis);
        } else if constexpr (std::is_same_v<T, common::DocMapPtr>) {
          if (!x) return bson_append_null(out, k, kl);
          bson_t child;
          if (!bson_append_document_begin(out, k, kl, &child)) return false;
          const bool inner = AppendDoc(&child, *x, depth + 1, &path, error);
          return bson_append_document_end(out, &child) && inner;
        } else if constexpr (std::is_same_v<T, common::List>) {
          if (depth + 1 > kMaxDepth) {
            return SetError(error, fmt::format("document nested deeper than {} levels", kMaxDepth));
          }
          bson_t child;
          if (!bson_append_array_begin(out, k, kl, &child)) return false;
          bool inner = true;
          char index_buffer[16];
          for (std::size_t i = 0; i < x.size() && inner; ++i) {
            const char* index_key;
            const std::size_t n = bson_uint32_to_string(static_cast<std::uint32_t>(i), &index_key,
                                                        index_buffer, sizeof index_buffer);
            const std::string_view index(index_key, n);
            inner = AppendValue(&child, index, x[i], depth + 1, KeyPath{&path, index}, error);
          }
          return bson_append_array_end(out, &child) && inner;
        } else if constexpr (std::is_same_v<T, common::OtherBson>) {
          bson_iter_t it;
          if (!bson_iter_init_from_data(&it, reinterpret_cast<const std::uint8_t*>(
                                                 x.element_document.data()),
                                        x.element_document.size()) ||
              !bson_iter_next(&it)) {
            return SetError(error, "malformed stored BSON value");
          }
          return bson_append_iter(out, k, kl, &it);
        }
      },
      value.v);
  if (!ok && error && error->empty()) {
    *error = "document too large to encode";
  }
  return ok;
}

// Decoding into storage that may hold an earlier document: keys, text and containers are
// reused where they fit, so that a reader refilling one map pays for no allocation in the
// common case of documents with the same keys in the same order.

bool DecodeInto(const bson_iter_t& it, Value& out, int depth, std::string* error);
bool SameKey(const std::string& kept, std::string_view key);

// Refills out with the fields of the document it walks. Entry p of out is compared with
// each field in turn: while the keys agree the entry is reused as it is. A key that was not
// at its place cuts out back to the entries already filled and is added; a key met twice
// keeps its first place and its last value. Whatever was decoded stays on a failure.
bool RefillDoc(bson_iter_t& it, DocMap& out, int depth, std::string* error) {
  std::size_t filled = 0;
  // The entry at position `filled`, while there is one: stepped along, not looked up.
  DocMap::iterator next = out.begin();
  const auto cutTo = [&out](std::size_t size) {
    if (size == 0) {
      out.clear();
    } else {
      while (out.size() > size) out.pop_back();
    }
  };
  bool decoded = true;
  const bool intact = detail::WalkFields(it, [&](std::string_view key, const bson_iter_t& field) {
    Value* slot;
    if (next != out.end() && SameKey(next->first, key)) {
      slot = &next.value();
      ++next;
      ++filled;
    } else if (auto found = out.find(std::string(key));
               found != out.end() && static_cast<std::size_t>(found - out.begin()) < filled) {
      slot = &found.value();  // a key met twice
    } else {
      cutTo(filled);
      slot = &out.try_emplace(std::string(key)).first.value();
      ++filled;
      next = out.end();
    }
    decoded = DecodeInto(field, *slot, depth, error);
    return decoded;
  });
  cutTo(filled);
  if (!decoded) return false;
  return intact || SetError(error, "corrupt BSON document");
}

bool RefillList(bson_iter_t& it, common::List& out, int depth, std::string* error) {
  std::size_t filled = 0;
  bool decoded = true;
  const bool intact = detail::WalkFields(it, [&](std::string_view, const bson_iter_t& field) {
    if (filled == out.size()) out.emplace_back();
    decoded = DecodeInto(field, out[filled++], depth, error);
    return decoded;
  });
  out.resize(filled);
  if (!decoded) return false;
  return intact || SetError(error, "corrupt BSON array");
}

// Keys are short: compared in place, eight bytes at a time, rather than by a call.
bool SameKey(const std::string& kept, std::string_view key) {
  std::size_t n = key.size();
  if (kept.size() != n) return false;
  const char* a = kept.data();
  const char* b = key.data();
  for (; n >= 8; n -= 8, a += 8, b += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (; n > 0; --n, ++a, ++b) {
    if (*a != *b) return false;
  }
  return true;
}

// A scalar into a value that may hold one of the same kind already: assigned in place,
// without destroying and making the alternative again.
template <class T>
void Put(Value& out, T x) {
  if (T* kept = std::get_if<T>(&out.v)) {
    *kept = x;
  } else {
    out.v.emplace<T>(x);
  }
}

bool DecodeInto(const bson_iter_t& it, Value& out, int depth, std::string* error) {
  switch (bson_iter_type_unsafe(&it)) {
    case BSON_TYPE_DOCUMENT: {
      if (depth >= kMaxDepth) {
        return SetError(error, fmt::format("document nested deeper than {} levels", kMaxDepth));
      }
      bson_iter_t child;
      if (!bson_iter_recurse(&it, &child)) return SetError(error, "corrupt BSON document");
      // A map that only this value holds is refilled; one that someone else holds too keeps
      // what it holds.
      common::DocMapPtr* held = out.get<common::DocMapPtr>();
      if (!held || !*held || held->use_count() != 1) held = &out.v.emplace<common::DocMapPtr>(common::NewDoc());
      return RefillDoc(child, **held, depth + 1, error);
    }
    case BSON_TYPE_ARRAY: {
      if (depth >= kMaxDepth) {
        return SetError(error, fmt::format("document nested deeper than {} levels", kMaxDepth));
      }
      bson_iter_t child;
      if (!bson_iter_recurse(&it, &child)) return SetError(error, "corrupt BSON array");
      common::List* list = out.get<common::List>();
      if (!list) list = &out.v.emplace<common::List>();
      return RefillList(child, *list, depth + 1, error);
    }
    case BSON_TYPE_UTF8: {
      std::size_t length = 0;
      const char* text = bson_iter_utf8_unsafe(&it, &length);
      if (std::string* kept = out.get<std::string>()) {
        kept->assign(text, length);
      } else {
        out.v.emplace<std::string>(text, length);
      }
      return true;
    }
    case BSON_TYPE_EOD:
      out.v.emplace<std::monostate>();
      return true;
    case BSON_TYPE_NULL:
      Put(out, common::Null{});
      return true;
    case BSON_TYPE_INT32:
      Put<std::int32_t>(out, bson_iter_int32_unsafe(&it));
      return true;
    case BSON_TYPE_INT64:
      Put<std::int64_t>(out, bson_iter_int64_unsafe(&it));
      return true;
    case BSON_TYPE_DOUBLE:
      Put<double>(out, bson_iter_double_unsafe(&it));
      return true;
    case BSON_TYPE_BOOL:
      Put<bool>(out, bson_iter_bool_unsafe(&it));
      return true;
    case BSON_TYPE_OID: {
      common::ObjectId::Bytes bytes;
      std::memcpy(bytes.data(), bson_iter_oid_unsafe(&it)->bytes, bytes.size());
      Put(out, common::ObjectId(bytes));
      return true;
    }
    case BSON_TYPE_DATE_TIME:
      Put(out, common::DateTime{bson_iter_int64_unsafe(&it)});
      return true;
    default: {
      // Kept as the element itself; one that walks but cannot be copied (a corrupt scope,
      // say) is corrupt.
      BsonDocument element;
      if (!bson_append_iter(element.get(), "", 0, &it)) return SetError(error, "corrupt BSON value");
      out.v.emplace<common::OtherBson>(
          common::OtherBson{static_cast<std::uint8_t>(bson_iter_type(&it)), std::string(element.bytes())});
      return true;
    }
  }
}

common::Status Invalid(std::string message) {
  return common::Status::Library(common::LibraryCode::kInvalidArgument, std::move(message));
}

}  // namespace

common::StatusOr<BsonDocument> ToBson(const DocMap& doc) {
  BsonDocument out;
  std::string error;
  if (!AppendDoc(out.get(), doc, 1, nullptr, &error)) return Invalid(std::move(error));
  return out;
}

common::Status FromBson(const bson_t& doc, DocMap& out) {
  std::string error;
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return Invalid("corrupt BSON document");
  if (!RefillDoc(it, out, 1, &error)) return Invalid(std::move(error));
  return common::Status();
}

common::Status ValueFromIter(const bson_iter_t& it, Value& out) {
  std::string error;
  if (!DecodeInto(it, out, 1, &error)) return Invalid(std::move(error));
  return common::Status();
}

std::optional<std::string_view> TextFromIter(const bson_iter_t& it) {
  if (bson_iter_type(&it) != BSON_TYPE_UTF8) return std::nullopt;
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  return std::string_view(text, length);
}

std::int64_t IntAllFromIter(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it);
    case BSON_TYPE_INT64:
      return bson_iter_int64(&it);
    case BSON_TYPE_DOUBLE:
      return common::TruncateToInt64(bson_iter_double(&it));
    case BSON_TYPE_UTF8:
      return common::ParseInt64Text(*TextFromIter(it));
    default:
      return 0;
  }
}

}  // namespace pushstats::mongodb
