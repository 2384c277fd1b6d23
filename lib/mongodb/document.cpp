#include "pushstats/mongodb/document.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/fault.h"

namespace pushstats::mongodb {

using common::DocMap;
using common::Value;

namespace {

// JSON to a Value: numbers as doubles, objects as maps, arrays as lists, null as absent.
// Returns false past the nesting limit.
bool FromJson(const nlohmann::json& j, Value& out, int depth) {
  if (depth > kMaxDepth) return false;
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      auto doc = common::NewDoc();
      for (const auto& [key, item] : j.items()) {
        Value v;
        if (!FromJson(item, v, depth + 1)) return false;
        doc->insert_or_assign(key, std::move(v));
      }
      out = Value(std::move(doc));
      return true;
    }
    case nlohmann::json::value_t::array: {
      common::List list;
      list.reserve(j.size());
      for (const auto& item : j) {
        list.emplace_back();
        if (!FromJson(item, list.back(), depth + 1)) return false;
      }
      out = Value(std::move(list));
      return true;
    }
    case nlohmann::json::value_t::string:
      out = Value(j.get_ref<const std::string&>());
      return true;
    case nlohmann::json::value_t::boolean:
      out = Value(j.get<bool>());
      return true;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      out = Value(j.get<double>());
      return true;
    default:  // null, and nothing else reaches here from a parse
      out = Value();
      return true;
  }
}

common::ObjectId IdFromText(const Value& v) {
  const std::string* text = v.get<std::string>();
  if (!text) {
    throw Fault(fmt::format("_id operator value is {}, not text", common::KindName(v)));
  }
  return common::ObjectId::FromHex(*text).value_or(common::ObjectId());
}

std::optional<DocHolder> Normalise(const Value& query, bool isQuery) {
  if (const common::DocMapPtr* doc = query.get<common::DocMapPtr>()) {
    return DocHolder{*doc};
  }
  const std::string* text = query.get<std::string>();
  if (!text) return DocHolder{};

  std::string json = *text;
  std::replace(json.begin(), json.end(), '\'', '"');
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  Value value;
  if (!FromJson(parsed, value, 1)) return std::nullopt;
  DocHolder holder{*value.get<common::DocMapPtr>()};

  if (!isQuery) return holder;
  const auto id = holder.map->find("_id");
  if (id == holder.map->end()) return holder;
  if (id->second.get<std::string>()) {
    id->second = Value(IdFromText(id->second));
  } else if (DocMap* ops = id->second.doc()) {
    for (auto& [op, operand] : *ops) operand = Value(IdFromText(operand));
  }
  return holder;
}

}  // namespace

std::optional<DocHolder> ObjToM(const Value& query) { return ObjToMQ(query, true); }

std::optional<DocHolder> ObjToMQ(const Value& query, bool isQuery) {
  try {
    return Normalise(query, isQuery);
  } catch (...) {
    Catch(std::current_exception());
    return std::nullopt;
  }
}

void autoUpdateTime(std::string_view /*db*/, std::string_view coll, DocHolder& ue) {
  if (coll != "user") return;
  if (!ue.map) throw Fault("update holds no document to stamp");
  Value existing;
  if (const auto it = ue.map->find("$set"); it != ue.map->end()) existing = it->second;
  std::optional<DocHolder> set = ObjToM(existing);
  if (!set || !set->map) set = DocHolder{common::NewDoc()};
  (*set->map)["auto_updatetime"] = Value(static_cast<std::int64_t>(std::time(nullptr)));
  (*ue.map)["$set"] = Value(set->map);
}

std::string BsonIdToSId(const Value& uid) {
  if (const std::string* text = uid.get<std::string>()) return *text;
  if (const common::ObjectId* id = uid.get<common::ObjectId>()) return id->Hex();
  return std::string();
}

}  // namespace pushstats::mongodb
