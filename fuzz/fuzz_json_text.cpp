// JSON-like text through ObjToMQ, and every document it yields through ToBson and back:
// keys in the text's order, 64-bit integers only beyond ±2^53, no ObjectId text left under
// a query's "_id". The first byte picks isQuery (its low bit); the rest is the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/document.h"

namespace {

int JsonDepth(const nlohmann::ordered_json& j) {
  int deepest = 0;
  if (j.is_structured()) {
    for (const auto& item : j) deepest = std::max(deepest, JsonDepth(item));
    return deepest + 1;
  }
  return 0;
}

// A run of 19 or more digits may spell an integer beyond the 64-bit range (strings
// included: this may only say too much).
bool MayHoldAHugeInteger(const std::string& text) {
  std::size_t run = 0;
  for (const char c : text) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run >= 19) return true;
  }
  return false;
}

// Why normalising may refuse text: not an object, nested too deep, or an integer beyond
// the 64-bit range.
bool MayRefuse(std::string text) {
  std::replace(text.begin(), text.end(), '\'', '"');
  const auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!j.is_object()) return true;
  // The reader's limit counts scalars as a level too.
  if (JsonDepth(j) + 1 > pushstats::mongodb::kMaxDepth) return true;
  return MayHoldAHugeInteger(text);
}

// The keys of every object in the text's order (a repeated key at its first place), as
// nlohmann's insertion-ordered JSON keeps them.
bool SameKeyOrder(const nlohmann::ordered_json& j, const pushstats::common::Value& v) {
  if (j.is_object()) {
    const pushstats::common::DocMap* doc = v.doc();
    if (!doc || doc->size() != j.size()) return false;
    auto it = doc->begin();
    for (const auto& [key, item] : j.items()) {
      if (it->first != key || !SameKeyOrder(item, it->second)) return false;
      ++it;
    }
    return true;
  }
  if (j.is_array()) {
    const pushstats::common::List* list = v.get<pushstats::common::List>();
    if (!list || list->size() != j.size()) return false;
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (!SameKeyOrder(j[i], (*list)[i])) return false;
    }
  }
  return true;
}

// Under a query's "_id" no text that spells an ObjectId is left, at any depth.
bool NoHexTextLeft(const pushstats::common::Value& v) {
  if (const std::string* text = v.get<std::string>()) return !pushstats::common::ObjectId::FromHex(*text);
  if (const pushstats::common::DocMap* doc = v.doc()) {
    for (const auto& [key, item] : *doc) {
      if (!NoHexTextLeft(item)) return false;
    }
  }
  if (const pushstats::common::List* list = v.get<pushstats::common::List>()) {
    for (const auto& item : *list) {
      if (!NoHexTextLeft(item)) return false;
    }
  }
  return true;
}

// 64-bit integers come only from integers beyond ±2^53; every other number is a double.
bool IntegersOnlyBeyond2To53(const pushstats::common::Value& v) {
  if (const std::int64_t* n = v.get<std::int64_t>()) return *n > (std::int64_t{1} << 53) || *n < -(std::int64_t{1} << 53);
  if (const pushstats::common::DocMap* doc = v.doc()) {
    for (const auto& [key, item] : *doc) {
      if (!IntegersOnlyBeyond2To53(item)) return false;
    }
  }
  if (const pushstats::common::List* list = v.get<pushstats::common::List>()) {
    for (const auto& item : *list) {
      if (!IntegersOnlyBeyond2To53(item)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool isQuery = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::optional<pushstats::mongodb::DocHolder> holder = pushstats::mongodb::ObjToMQ(pushstats::common::Value(text), isQuery);
  if (!holder) {
    FUZZ_CHECK(MayRefuse(text));
    return 0;
  }
  // Text that is accepted is an object: the holder always holds a map.
  FUZZ_CHECK(holder->map != nullptr);
  const pushstats::common::DocMap& doc = *holder->map;
  const pushstats::common::Value whole(holder->map);

  std::string json = text;
  std::replace(json.begin(), json.end(), '\'', '"');
  FUZZ_CHECK(SameKeyOrder(nlohmann::ordered_json::parse(json), whole));
  FUZZ_CHECK(IntegersOnlyBeyond2To53(whole));
  if (isQuery) {
    if (const auto id = doc.find("_id"); id != doc.end()) FUZZ_CHECK(NoHexTextLeft(id->second));
  }

  std::string error;
  const std::optional<pushstats::mongodb::BsonDocument> bson = pushstats::mongodb::ToBson(doc, &error);
  if (!bson) {
    // The only way text can fail to encode: a key spelled with \u0000.
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(error.find("NUL") != std::string::npos);
    return 0;
  }
  FUZZ_CHECK(bson_validate(bson->get(), BSON_VALIDATE_NONE, nullptr));

  pushstats::common::DocMap back;
  FUZZ_CHECK(pushstats::mongodb::FromBson(*bson->get(), back, &error));
  // JSON null is absent in the map and null after encoding; everything else must match.
  FUZZ_CHECK(fuzz::SameDoc(doc, back, /*nullIsAbsent=*/true));
  return 0;
}
