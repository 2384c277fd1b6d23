#include "pushstats/mongodb/document.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/fault.h"

namespace pushstats::mongodb {

using common::DocMap;
using common::Value;

namespace {

// Up to 2^53 a double holds every integer exactly; beyond, it skips some.
constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;

Value FromInteger(std::int64_t n) {
  if (n >= -kExactInDouble && n <= kExactInDouble) return Value(static_cast<double>(n));
  return Value(n);
}

std::string BeyondRange(std::string_view digits) {
  return fmt::format("text holds {}, an integer beyond the 64-bit range", digits);
}

// Builds the value of JSON text in one pass, as the parser reports it (nlohmann's SAX
// interface): the keys in the text's order, and each number with its own spelling at hand.
// The text must be an object; values nest at most kMaxDepth levels deep, the object
// itself being the first.
class TextReader {
 public:
  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(std::int64_t n) { return Put(FromInteger(n)); }
  bool number_unsigned(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Refuse(BeyondRange(fmt::format("{}", n)));
    }
    return Put(FromInteger(static_cast<std::int64_t>(n)));
  }
  bool number_float(double d, const std::string& spelling) {
    // Digits alone reach here only when they overflow the parser's 64-bit integers.
    if (spelling.find_first_of(".eE") == std::string::npos) return Refuse(BeyondRange(spelling));
    return Put(Value(d));
  }
  bool string(std::string& s) { return Put(Value(std::move(s))); }
  bool binary(nlohmann::json::binary_t&) { return Refuse("text is not a JSON object"); }
  bool start_object(std::size_t) { return Open(Value(common::NewDoc())); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Value(common::List{})); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return Refuse("text is not a JSON object");
  }

  // The document, once the parse succeeded.
  common::DocMapPtr document() const { return *root_.get<common::DocMapPtr>(); }
  const std::string& error() const { return error_; }

 private:
  bool Refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }
  // Where the next value goes: the root, the current key of the innermost map, or the end
  // of the innermost list. Values point into maps (whose values stay put as keys are
  // added) and into lists that do not grow while one of their values is open.
  Value* Slot(bool isObject) {
    if (open_.empty()) {
      if (isObject) return &root_;
      Refuse("text is not a JSON object");
      return nullptr;
    }
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      Refuse(fmt::format("text nests deeper than {} levels", kMaxDepth));
      return nullptr;
    }
    Value& container = *open_.back();
    if (DocMap* doc = container.doc()) return &(*doc)[key_];
    return &container.get<common::List>()->emplace_back();
  }
  bool Put(Value v) {
    Value* slot = Slot(false);
    if (!slot) return false;
    *slot = std::move(v);
    return true;
  }
  bool Open(Value container) {
    Value* slot = Slot(container.doc() != nullptr);
    if (!slot) return false;
    *slot = std::move(container);
    open_.push_back(slot);
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> open_;  // the maps and lists being filled, innermost last
  std::string key_;
  std::string error_ = "text is not a JSON object";
};

// Under a query's "_id": text that spells an ObjectId is that id; maps and lists are looked
// through; everything else stays. Parsed text is at most kMaxDepth deep, and so is this.
void IdsFromText(Value& v) {
  if (const std::string* text = v.get<std::string>()) {
    if (const auto id = common::ObjectId::FromHex(*text)) v = Value(*id);
  } else if (DocMap* doc = v.doc()) {
    for (auto it = doc->begin(); it != doc->end(); ++it) IdsFromText(it.value());
  } else if (common::List* list = v.get<common::List>()) {
    for (Value& item : *list) IdsFromText(item);
  }
}

std::optional<DocHolder> Normalise(const Value& query, bool isQuery, std::string& error) {
  if (const common::DocMapPtr* doc = query.get<common::DocMapPtr>()) {
    return DocHolder{*doc};
  }
  const std::string* text = query.get<std::string>();
  if (!text) return DocHolder{};

  std::string json = *text;
  std::replace(json.begin(), json.end(), '\'', '"');
  TextReader reader;
  if (!nlohmann::json::sax_parse(json, &reader)) {
    error = reader.error();
    return std::nullopt;
  }
  DocHolder holder{reader.document()};
  if (isQuery) {
    if (auto id = holder.map->find("_id"); id != holder.map->end()) IdsFromText(id.value());
  }
  return holder;
}

}  // namespace

std::optional<DocHolder> ObjToM(const Value& query, std::string* error) {
  return ObjToMQ(query, true, error);
}

std::optional<DocHolder> ObjToMQ(const Value& query, bool isQuery, std::string* error) {
  std::string why;
  std::optional<DocHolder> holder;
  try {
    holder = Normalise(query, isQuery, why);
  } catch (...) {
    why = Catch(std::current_exception());
    holder.reset();
  }
  if (!holder && error) *error = std::move(why);
  return holder;
}

std::optional<DocHolder> DocumentOf(const Value& v, std::string_view what, bool isQuery,
                                    std::string* error) {
  const auto refuse = [&](std::string why) -> std::optional<DocHolder> {
    if (error) *error = fmt::format("{} {}", what, why);
    return std::nullopt;
  };
  if (const common::DocMapPtr* doc = v.get<common::DocMapPtr>(); doc && !*doc) {
    return refuse("is a document reference that holds no document");
  }
  if (!v.absent() && !v.doc() && !v.get<std::string>()) {
    return refuse(fmt::format("is {}, not a document", common::KindName(v)));
  }
  std::string why;
  std::optional<DocHolder> holder = ObjToMQ(v, isQuery, &why);
  if (!holder) return refuse(std::move(why));
  return holder;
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
