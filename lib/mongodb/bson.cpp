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

bool DecodeDoc(bson_iter_t& it, DocMap& out, int depth, std::string* error);

bool DecodeList(bson_iter_t& it, common::List& out, int depth, std::string* error);

bool DecodeValue(const bson_iter_t& it, Value& out, int depth, std::string* error) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOCUMENT: {
      if (depth >= kMaxDepth) {
        return SetError(error, fmt::format("document nested deeper than {} levels", kMaxDepth));
      }
      bson_iter_t child;
      if (!bson_iter_recurse(&it, &child)) return SetError(error, "corrupt BSON document");
      auto doc = common::NewDoc();
      const bool ok = DecodeDoc(child, *doc, depth + 1, error);
      out = Value(std::move(doc));
      return ok;
    }
    case BSON_TYPE_ARRAY: {
      if (depth >= kMaxDepth) {
        return SetError(error, fmt::format("document nested deeper than {} levels", kMaxDepth));
      }
      bson_iter_t child;
      if (!bson_iter_recurse(&it, &child)) return SetError(error, "corrupt BSON array");
      common::List list;
      const bool ok = DecodeList(child, list, depth + 1, error);
      out = Value(std::move(list));
      return ok;
    }
    case BSON_TYPE_EOD:
      out = Value();
      return true;
    default:
      out = ScalarFromIter(it);
      // Only an element that could not be copied comes back absent.
      if (out.absent()) return SetError(error, "corrupt BSON value");
      return true;
  }
}

bool DecodeDoc(bson_iter_t& it, DocMap& out, int depth, std::string* error) {
  bool decoded = true;
  const bool intact = detail::WalkFields(it, [&](std::string_view key, const bson_iter_t& field) {
    // Decoded in place; a repeated key keeps its first place and its last value.
    decoded = DecodeValue(field, out.try_emplace(std::string(key)).first.value(), depth, error);
    return decoded;
  });
  if (!decoded) return false;
  return intact || SetError(error, "corrupt BSON document");
}

bool DecodeList(bson_iter_t& it, common::List& out, int depth, std::string* error) {
  bool decoded = true;
  const bool intact = detail::WalkFields(it, [&](std::string_view, const bson_iter_t& field) {
    out.emplace_back();
    decoded = DecodeValue(field, out.back(), depth, error);
    return decoded;
  });
  if (!decoded) return false;
  return intact || SetError(error, "corrupt BSON array");
}

}  // namespace

std::optional<BsonDocument> ToBson(const DocMap& doc, std::string* error) {
  BsonDocument out;
  if (error) error->clear();
  if (!AppendDoc(out.get(), doc, 1, nullptr, error)) return std::nullopt;
  return out;
}

bool FromBson(const bson_t& doc, DocMap& out, std::string* error) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return SetError(error, "corrupt BSON document");
  return DecodeDoc(it, out, 1, error);
}

bool ValueFromIter(const bson_iter_t& it, Value& out, std::string* error) {
  return DecodeValue(it, out, 1, error);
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

Value ScalarFromIter(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_EOD:
      return Value();
    case BSON_TYPE_NULL:
      return Value(common::Null{});
    case BSON_TYPE_UTF8:
      return Value(*TextFromIter(it));
    case BSON_TYPE_INT32:
      return Value(bson_iter_int32(&it));
    case BSON_TYPE_INT64:
      return Value(static_cast<std::int64_t>(bson_iter_int64(&it)));
    case BSON_TYPE_DOUBLE:
      return Value(bson_iter_double(&it));
    case BSON_TYPE_BOOL:
      return Value(bson_iter_bool(&it));
    case BSON_TYPE_OID: {
      common::ObjectId::Bytes bytes;
      std::memcpy(bytes.data(), bson_iter_oid(&it)->bytes, bytes.size());
      return Value(common::ObjectId(bytes));
    }
    case BSON_TYPE_DATE_TIME:
      return Value(common::DateTime{bson_iter_date_time(&it)});
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      return Value();
    default: {
      // An element that walks but cannot be copied (a corrupt scope, say) is no value.
      BsonDocument element;
      if (!bson_append_iter(element.get(), "", 0, &it)) return Value();
      return Value(common::OtherBson{static_cast<std::uint8_t>(bson_iter_type(&it)),
                                     std::string(element.bytes())});
    }
  }
}

}  // namespace pushstats::mongodb
