// JSON-like text through ObjToMQ and ToBson against libbson's own JSON reader, byte for
// byte. The input is read as JSON; from it come the library's text (every string written
// in single quotes, unless the first byte's low bit keeps them in double quotes) and the
// reference text that bson_new_from_json reads to the same BSON: integers the library
// reads as doubles (those within ±2^53) written with ".0". Wherever the library accepts
// the text, both must give the same bytes. As a query, no text that spells an ObjectId is
// left under an id key at any depth.
#include <bson/bson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/document.h"

namespace {

using pushstats::common::DocMap;
using pushstats::common::List;
using pushstats::common::Value;

struct Texts {
  std::string library;
  std::string reference;
};

// An integer token that the library reads as a double: its value lies within ±2^53.
bool ReadAsDouble(std::string_view digits) {
  const bool negative = digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.size() > 16) return false;
  const std::int64_t n = std::stoll(std::string(digits));
  return n <= (std::int64_t{1} << 53) || (negative && n == (std::int64_t{1} << 53));
}

Texts FromJson(std::string_view json, bool singleQuotes) {
  Texts out;
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (c == '\\' && i + 1 < json.size()) {
        const char next = json[++i];
        out.reference += {c, next};
        out.library += singleQuotes && next == '"' ? std::string(1, '"') : std::string{c, next};
      } else if (c == '"') {
        inString = false;
        out.reference += c;
        out.library += singleQuotes ? '\'' : '"';
      } else {
        out.reference += c;
        out.library += singleQuotes && c == '\'' ? std::string("\\'") : std::string(1, c);
      }
    } else if (c == '"') {
      inString = true;
      out.reference += c;
      out.library += singleQuotes ? '\'' : '"';
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i + 1;
      while (end < json.size() && std::string_view("0123456789.eE+-").find(json[end]) != std::string_view::npos) ++end;
      const std::string_view token = json.substr(i, end - i);
      out.library += token;
      const bool integer = token != "-" && token.find_first_not_of("-0123456789", 1) == std::string_view::npos &&
                           token.find('-', 1) == std::string_view::npos;
      if (integer && ReadAsDouble(token)) {
        // -0 is the integer 0, a double +0.
        out.reference += std::string(token.find_first_not_of("-0") == std::string_view::npos ? "0" : token) + ".0";
      } else {
        out.reference += token;
      }
      i = end - 1;
    } else {
      out.reference += c;
      out.library += c;
    }
  }
  return out;
}

// Keys that libbson's reader may take for extended JSON the library's text does not have
// (it has $numberInt, $numberLong and $oid, and refuses maps that open with the other
// typed forms): documents that still hold one (after another key, or $regex, $type, ...)
// are not compared.
bool HoldsOtherExtendedJson(const Value& v) {
  static constexpr std::string_view kKeys[] = {
      "$binary", "$date", "$timestamp", "$regex", "$options", "$regularExpression", "$numberDouble",
      "$numberDecimal", "$minKey", "$maxKey", "$undefined", "$code", "$scope", "$symbol", "$dbPointer",
      "$ref", "$id", "$type", "$subType", "$uuid"};
  if (const DocMap* doc = v.doc()) {
    for (const auto& [key, item] : *doc) {
      if (std::ranges::find(kKeys, key) != std::end(kKeys) || HoldsOtherExtendedJson(item)) return true;
    }
  } else if (const List* list = v.get<List>()) {
    return std::ranges::any_of(*list, HoldsOtherExtendedJson);
  }
  return false;
}

// Under an id key ("_id", "x._id") no text that spells an ObjectId is left, at any depth.
bool NoHexTextLeft(const Value& v, bool underId) {
  if (const std::string* text = v.get<std::string>()) return !underId || !pushstats::common::ObjectId::FromHex(*text);
  if (const DocMap* doc = v.doc()) {
    for (const auto& [key, item] : *doc) {
      const bool id = underId || key == "_id" || std::string_view(key).ends_with("._id");
      if (!NoHexTextLeft(item, id)) return false;
    }
  } else if (const List* list = v.get<List>()) {
    return std::ranges::all_of(*list, [&](const Value& item) { return NoHexTextLeft(item, underId); });
  }
  return true;
}

// Whether a document of the BSON, at any depth, holds a key twice: libbson keeps both, the
// library one (at the first place, with the last value).
bool RepeatsAKey(const bson_t& doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return false;
  std::vector<std::string> keys;
  while (bson_iter_next(&it)) {
    keys.emplace_back(bson_iter_key(&it));
    if (BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it)) {
      std::uint32_t length = 0;
      const std::uint8_t* bytes = nullptr;
      if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
        bson_iter_document(&it, &length, &bytes);
      } else {
        bson_iter_array(&it, &length, &bytes);
      }
      bson_t inner;
      if (bson_init_static(&inner, bytes, length) && RepeatsAKey(inner)) return true;
    }
  }
  std::ranges::sort(keys);
  return std::ranges::adjacent_find(keys) != keys.end();
}

// Why the library may refuse text that libbson reads: it is no valid JSON (libbson lets raw
// control characters, bytes that are not UTF-8, some broken literals and text after the
// document pass), it is not an object (libbson reads an array as a document), a typed form
// is malformed (libbson takes {"$oid": {...}} for a plain document), a map opens with a
// typed form other than $numberInt, $numberLong and $oid ($date, $binary, ...), or one of
// the library's own limits.
bool DocumentedRefusal(std::string_view json, const std::string& why) {
  if (!nlohmann::json::accept(json)) return true;
  for (const char* reason : {"an integer beyond the 64-bit range", "nests deeper than", "holds a NUL byte",
                             "is not UTF-8", "text is JSON but not an object", "text is a single typed value",
                             "that is not one key holding", "a typed form that text does not read"}) {
    if (why.find(reason) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool singleQuotes = (data[0] & 1) == 0;
  const std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Texts texts = FromJson(json, singleQuotes);

  bson_error_t refError;
  bson_t* raw = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(texts.reference.data()),
                                   static_cast<ssize_t>(texts.reference.size()), &refError);
  if (!raw) return 0;
  const pushstats::mongodb::BsonDocument reference(raw);

  const pushstats::common::StatusOr<pushstats::mongodb::DocHolder> holder =
      pushstats::mongodb::ObjToMQ(Value(texts.library), false);
  if (!holder.ok()) {
    if (!DocumentedRefusal(json, holder.status().message())) fuzz::Fail(holder.status().message().c_str());
    return 0;
  }
  FUZZ_CHECK(holder->map != nullptr);
  if (HoldsOtherExtendedJson(Value(holder->map))) return 0;
  const pushstats::common::StatusOr<pushstats::mongodb::BsonDocument> bson = pushstats::mongodb::ToBson(*holder->map);
  if (!bson.ok()) {
    FUZZ_CHECK(DocumentedRefusal(json, bson.status().message()));
    return 0;
  }
  if (RepeatsAKey(*reference.get())) return 0;
  FUZZ_CHECK(bson->bytes() == reference.bytes());

  const pushstats::common::StatusOr<pushstats::mongodb::DocHolder> query =
      pushstats::mongodb::ObjToMQ(Value(texts.library), true);
  FUZZ_CHECK(query.ok() && query->map);
  FUZZ_CHECK(NoHexTextLeft(Value(query->map), false));
  return 0;
}
