// BSON values of every kind, extremes and odd shapes, for the fields a record is read by.
#pragma once

#include <bson/bson.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "pushstats/mongodb/bson.h"

namespace testing_support {

// Every BSON kind, extremes and odd shapes, in each field the job reads.
struct HostileKind {
  const char* name;
  // Writes one element of this kind under the given key into a document the caller owns. The
  // result of the libbson append is dropped, so a failed append leaves the field out without a
  // sign.
  std::function<void(bson_t*, const char*)> append;
  // Only doubles and 32- or 64-bit integers count as numbers here: bool true, the date and the
  // decimal128 of 1 are all marked false, and so is NaN.
  bool numberNonZero;  // converts to a non-zero number
  // Compared with its full length, so a NUL inside counts. The code and symbol kinds hold "1" but
  // have no text here.
  std::optional<std::string> text;  // the text it holds, when it is text
};

inline std::vector<HostileKind> HostileKinds() {
  const auto nested = [](bson_t* b, const char* key) {
    // 200 levels, deeper than any decoder here goes.
    pushstats::mongodb::BsonDocument inner;
    // Each round wraps the last document as field "d" of a new one, from the inside out. The empty
    // document takes 5 bytes and each level adds 8, so 200 rounds give 1605 bytes.
    for (int i = 0; i < 200; ++i) {
      pushstats::mongodb::BsonDocument outer;
      BSON_APPEND_DOCUMENT(outer.get(), "d", inner.get());
      // The append has already copied inner's bytes into outer, so inner can be replaced.
      inner = std::move(outer);
    }
    BSON_APPEND_DOCUMENT(b, key, inner.get());
  };
  // Static because the appenders run after this function has returned; a captureless lambda can
  // also name it. It is 4194304 bytes long, which fits the int length passed to the append.
  static const std::string huge(4 << 20, 'x');
  bson_decimal128_t dec;
  bson_decimal128_from_string("1", &dec);
  // The lambdas capture this and dec by value, since both locals are gone when an appender runs.
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "5f1e2d3c4b5a69788796a5b4");
  // A key length of -1 makes libbson measure the key itself. The text with a NUL passes its length
  // of 3, as measuring it would stop after "a".
  return {
      {"NaN", [](bson_t* b, const char* k) { BSON_APPEND_DOUBLE(b, k, std::nan("")); }, false, std::nullopt},
      {"+inf", [](bson_t* b, const char* k) { BSON_APPEND_DOUBLE(b, k, HUGE_VAL); }, true, std::nullopt},
      {"-inf", [](bson_t* b, const char* k) { BSON_APPEND_DOUBLE(b, k, -HUGE_VAL); }, true, std::nullopt},
      {"1e300", [](bson_t* b, const char* k) { BSON_APPEND_DOUBLE(b, k, 1e300); }, true, std::nullopt},
      {"int64 max", [](bson_t* b, const char* k) { BSON_APPEND_INT64(b, k, INT64_MAX); }, true, std::nullopt},
      {"int64 min", [](bson_t* b, const char* k) { BSON_APPEND_INT64(b, k, INT64_MIN); }, true, std::nullopt},
      {"int32 min", [](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, INT32_MIN); }, true, std::nullopt},
      {"huge text", [](bson_t* b, const char* k) { bson_append_utf8(b, k, -1, huge.data(), static_cast<int>(huge.size())); }, false, huge},
      {"non-ASCII text", [](bson_t* b, const char* k) { BSON_APPEND_UTF8(b, k, "用户-éü"); }, false, "用户-éü"},
      {"text with NUL", [](bson_t* b, const char* k) { bson_append_utf8(b, k, -1, "a\0b", 3); }, false, std::string("a\0b", 3)},
      {"nested document", nested, false, std::nullopt},
      {"array", [](bson_t* b, const char* k) { bson_t a; bson_append_array_begin(b, k, -1, &a); BSON_APPEND_INT32(&a, "0", 1); bson_append_array_end(b, &a); }, false, std::nullopt},
      {"binary", [](bson_t* b, const char* k) { BSON_APPEND_BINARY(b, k, BSON_SUBTYPE_BINARY, reinterpret_cast<const std::uint8_t*>("1"), 1); }, false, std::nullopt},
      {"object id", [oid](bson_t* b, const char* k) { BSON_APPEND_OID(b, k, &oid); }, false, std::nullopt},
      {"bool true", [](bson_t* b, const char* k) { BSON_APPEND_BOOL(b, k, true); }, false, std::nullopt},
      {"date", [](bson_t* b, const char* k) { BSON_APPEND_DATE_TIME(b, k, 1741176000000); }, false, std::nullopt},
      {"null", [](bson_t* b, const char* k) { BSON_APPEND_NULL(b, k); }, false, std::nullopt},
      {"undefined", [](bson_t* b, const char* k) { BSON_APPEND_UNDEFINED(b, k); }, false, std::nullopt},
      {"regex", [](bson_t* b, const char* k) { BSON_APPEND_REGEX(b, k, "^1$", ""); }, false, std::nullopt},
      {"timestamp", [](bson_t* b, const char* k) { BSON_APPEND_TIMESTAMP(b, k, 1, 1); }, false, std::nullopt},
      {"decimal128", [dec](bson_t* b, const char* k) { BSON_APPEND_DECIMAL128(b, k, &dec); }, false, std::nullopt},
      {"code", [](bson_t* b, const char* k) { BSON_APPEND_CODE(b, k, "1"); }, false, std::nullopt},
      {"symbol", [](bson_t* b, const char* k) { BSON_APPEND_SYMBOL(b, k, "1"); }, false, std::nullopt},
      {"min key", [](bson_t* b, const char* k) { BSON_APPEND_MINKEY(b, k); }, false, std::nullopt},
      {"max key", [](bson_t* b, const char* k) { BSON_APPEND_MAXKEY(b, k); }, false, std::nullopt},
  };
}

// Appends one field of an ordinary record.
using FieldAppender = std::function<void(bson_t*, const char*)>;

// A record of the given fields in order, in which `field` holds the hostile kind instead.
inline pushstats::mongodb::BsonDocument RecordWith(const char* field, const HostileKind& kind,
                                        const std::vector<std::pair<const char*, FieldAppender>>& fields) {
  pushstats::mongodb::BsonDocument doc;
  // Keys are compared by their characters, not their addresses. A field that matches no key gives
  // an ordinary record with nothing hostile in it, so the name must be one of the listed keys.
  for (const auto& [key, append] : fields) {
    (std::string_view(key) == field ? kind.append : append)(doc.get(), key);
  }
  return doc;
}

}  // namespace testing_support
