// JSON-like text through ObjToMQ, and every document it yields through ToBson and back.
// The first byte picks isQuery (its low bit); the rest is the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/document.h"

namespace {

int JsonDepth(const nlohmann::json& j) {
  int deepest = 0;
  if (j.is_structured()) {
    for (const auto& item : j) deepest = std::max(deepest, JsonDepth(item));
    return deepest + 1;
  }
  return 0;
}

// Why normalising may refuse text: not an object, nested too deep, or (queries only) an
// operator map under "_id" holding something other than text.
bool MayRefuse(std::string text, bool isQuery) {
  std::replace(text.begin(), text.end(), '\'', '"');
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return true;
  // FromJson's limit counts scalars as a level too.
  if (JsonDepth(j) + 1 > pushstats::mongodb::kMaxDepth) return true;
  if (isQuery && j.contains("_id") && j["_id"].is_object()) {
    for (const auto& item : j["_id"]) {
      if (!item.is_string()) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool isQuery = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::optional<pushstats::mongodb::DocHolder> holder = pushstats::mongodb::ObjToMQ(pushstats::common::Value(text), isQuery);
  if (!holder) {
    FUZZ_CHECK(MayRefuse(text, isQuery));
    return 0;
  }
  // Text that is accepted is an object: the holder always holds a map.
  FUZZ_CHECK(holder->map != nullptr);
  const pushstats::common::DocMap& doc = *holder->map;

  if (isQuery) {
    if (const auto id = doc.find("_id"); id != doc.end()) {
      // A text _id never survives a query: it is an ObjectId now (or a map of them).
      FUZZ_CHECK(id->second.get<std::string>() == nullptr);
      if (const pushstats::common::DocMap* ops = id->second.doc()) {
        for (const auto& [op, operand] : *ops) {
          FUZZ_CHECK(operand.get<pushstats::common::ObjectId>() != nullptr);
        }
      }
    }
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
