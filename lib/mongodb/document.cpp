#include "pushstats/mongodb/document.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <variant>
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

// The text as JSON, and for each byte of the JSON the offset of the byte of the text it
// came from (for messages). Single-quoted strings become double-quoted ones: in them \' is
// an apostrophe and a bare " is a double quote; every other escape means what it means in
// JSON. Double-quoted strings and everything outside strings are JSON already.
struct JsonText {
  std::string json;
  std::vector<std::size_t> origin;

  explicit JsonText(std::string_view text) {
    json.reserve(text.size() + 8);
    origin.reserve(text.size() + 8);
    char quote = 0;  // the quote of the string being copied, 0 outside strings
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (quote == 0) {
        if (c == '\'' || c == '"') quote = c;
        Put(c == '\'' ? '"' : c, i);
      } else if (c == '\\' && i + 1 < text.size()) {
        if (quote == '\'' && text[i + 1] == '\'') {
          Put('\'', i);
        } else {
          Put('\\', i);
          Put(text[i + 1], i + 1);
        }
        ++i;
      } else if (c == quote) {
        Put('"', i);
        quote = 0;
      } else if (c == '"') {  // in a single-quoted string
        Put('\\', i);
        Put('"', i);
      } else {
        Put(c, i);
      }
    }
    origin.push_back(text.size());  // the end of the input
  }

  void Put(char c, std::size_t from) {
    json.push_back(c);
    origin.push_back(from);
  }
};

// Where and why a parse stopped, in the caller's text: "text stops parsing at byte 7
// ({'a':1x): syntax error while parsing object - invalid literal; expected '}'".
std::string StopsParsing(std::string_view text, const JsonText& json, std::size_t position,
                         const std::string& lastToken, const nlohmann::detail::exception& e) {
  // The reason without the parser's prefix ("[json.exception.parse_error.101] parse error at
  // line 1, column 7: ") and without the last token, which is the JSON's, not the text's.
  std::string reason = e.what();
  if (const std::size_t column = reason.find(", column "); column != std::string::npos) {
    if (const std::size_t colon = reason.find(": ", column); colon != std::string::npos) reason.erase(0, colon + 2);
  } else if (const std::size_t bracket = reason.find("] "); bracket != std::string::npos) {
    reason.erase(0, bracket + 2);
  }
  const std::string lastRead = "; last read: '" + lastToken + "'";
  if (const std::size_t at = reason.find(lastRead); at != std::string::npos) reason.erase(at, lastRead.size());
  // position counts the bytes read, the offending one included.
  const std::size_t offending = json.origin[std::min(position == 0 ? 0 : position - 1, json.json.size())];
  const std::size_t end = std::min(offending + 1, text.size());
  constexpr std::size_t kShown = 24;
  const std::size_t begin = end > kShown ? end - kShown : 0;
  return fmt::format("text stops parsing at byte {} ({}{}): {}", offending + 1, begin > 0 ? "..." : "",
                     text.substr(begin, end - begin), reason);
}

// The extended-JSON forms that text may use where a number of a given kind or an ObjectId
// is meant: {"$numberInt": "1"}, {"$numberLong": "1"}, {"$oid": "<24 hex digits>"}. A map
// whose first key is one of them is that value; anything else in it is refused.
constexpr std::string_view kTypedForms[] = {"$numberInt", "$numberLong", "$oid"};

// The other typed forms of extended JSON. Read as plain maps they would compare with
// nothing ({'t':{'$gte':{'$date':...}}} matches no document), so a map whose first key is
// one of them is refused. $regex (with $options) is not among them: in a filter it is the
// query operator, which the store reads as such; nor are $type and $id, which are an
// operator and a field name as much as parts of a form.
constexpr std::string_view kRefusedTypedForms[] = {
    "$date",      "$numberDouble", "$numberDecimal", "$regularExpression", "$binary", "$uuid",     "$timestamp",
    "$minKey",    "$maxKey",       "$symbol",        "$code",              "$dbPointer", "$undefined"};

// Sign and decimal digits within [min, max], nothing else.
std::optional<std::int64_t> DecimalText(std::string_view text, std::int64_t min, std::int64_t max) {
  std::int64_t n = 0;
  const char* first = text.data();
  if (!text.empty() && text.front() == '+') ++first;
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), n);
  if (first == text.data() + text.size() || error != std::errc() || end != text.data() + text.size() || n < min ||
      n > max) {
    return std::nullopt;
  }
  return n;
}

// The value of a typed form, or the reason it is refused.
std::variant<Value, std::string> TypedValue(const DocMap& form) {
  const auto& [name, value] = *form.begin();
  const std::string* text = value.get<std::string>();
  if (form.size() == 1 && text) {
    if (name == "$numberInt") {
      if (const auto n = DecimalText(*text, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max())) {
        return Value(static_cast<std::int32_t>(*n));
      }
    } else if (name == "$numberLong") {
      if (const auto n = DecimalText(*text, std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max())) {
        return Value(*n);
      }
    } else if (const auto id = common::ObjectId::FromHex(*text)) {
      return Value(*id);
    }
  }
  const std::string_view wants = name == "$numberInt"    ? "a 32-bit integer in decimal text"
                                 : name == "$numberLong" ? "a 64-bit integer in decimal text"
                                                         : "24 hex digits";
  return fmt::format("text holds a {{\"{}\": ...}} that is not one key holding {}", name, wants);
}

// Builds the value of JSON text in one pass, as the parser reports it (nlohmann's SAX
// interface): the keys in the text's order, and each number with its own spelling at hand.
// The text must be an object; values nest at most kMaxDepth levels deep, the object
// itself being the first.
class TextReader {
 public:
  TextReader(std::string_view text, const JsonText& json) : text_(text), json_(json) {}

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
  bool binary(nlohmann::json::binary_t&) { return Refuse("text holds binary data"); }
  bool start_object(std::size_t) { return Open(Value(common::NewDoc())); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    Value& closed = *open_.back();
    const DocMap& doc = *closed.doc();
    if (!doc.empty() && std::ranges::find(kRefusedTypedForms, doc.begin()->first) != std::end(kRefusedTypedForms)) {
      return Refuse(fmt::format("text holds {{\"{}\": ...}}, a typed form that text does not read: text reads only "
                                "$numberInt, $numberLong and $oid; pass such a value as a Value or as BSON instead",
                                doc.begin()->first));
    }
    if (!doc.empty() && std::ranges::find(kTypedForms, doc.begin()->first) != std::end(kTypedForms)) {
      if (open_.size() == 1) return Refuse("text is a single typed value, not a document");
      std::variant<Value, std::string> typed = TypedValue(doc);
      if (std::string* why = std::get_if<std::string>(&typed)) return Refuse(std::move(*why));
      closed = std::move(std::get<Value>(typed));
    }
    return Close();
  }
  bool start_array(std::size_t) { return Open(Value(common::List{})); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t position, const std::string& lastToken, const nlohmann::detail::exception& e) {
    // A refusal of ours also ends the parse this way; its reason stands.
    if (error_.empty()) error_ = StopsParsing(text_, json_, position, lastToken, e);
    return false;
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
      Refuse("text is JSON but not an object");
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

  std::string_view text_;
  const JsonText& json_;
  Value root_;
  std::vector<Value*> open_;  // the maps and lists being filled, innermost last
  std::string key_;
  std::string error_;
};

// Whether a key names an id: "_id", or "_id" at the end of a path ("items._id").
bool IsIdKey(std::string_view key) { return key == "_id" || key.ends_with("._id"); }

// Under an id key: text that spells an ObjectId is that id; maps and lists are looked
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

// The one walk of the id rule: every id key at every depth of a document read from text
// (under $or, $and, $nor, $not, $elemMatch, in each $match stage of a pipeline, ...).
void IdsFromTextAtEveryDepth(Value& v) {
  if (DocMap* doc = v.doc()) {
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      if (IsIdKey(it->first)) {
        IdsFromText(it.value());
      } else {
        IdsFromTextAtEveryDepth(it.value());
      }
    }
  } else if (common::List* list = v.get<common::List>()) {
    for (Value& item : *list) IdsFromTextAtEveryDepth(item);
  }
}

common::Status Invalid(std::string message) {
  return common::Status::Library(common::LibraryCode::kInvalidArgument, std::move(message));
}

constexpr std::string_view kStamp = "auto_updatetime";

// Whether a path of an update names the stamp or a field inside it.
bool OnTheStamp(std::string_view path) {
  return path.starts_with(kStamp) && (path.size() == kStamp.size() || path[kStamp.size()] == '.');
}

// The operator of an update that would change the stamp's field other than by a $set of
// it as a whole ("$inc", "$set of auto_updatetime.x", "$rename to auto_updatetime"):
// beside the stamp's own $set the store refuses such an update as a conflict, or applies
// one and the other in some order.
std::optional<std::string> OtherChangeOfTheStamp(const DocMap& update) {
  for (const auto& [op, fields] : update) {
    const DocMap* paths = fields.doc();
    if (!paths) continue;
    for (const auto& [path, value] : *paths) {
      if (OnTheStamp(path) && (op != "$set" || path != kStamp)) return fmt::format("{} of {}", op, path);
      const std::string* target = value.get<std::string>();
      if (op == "$rename" && target && OnTheStamp(*target)) return fmt::format("$rename to {}", *target);
    }
  }
  return std::nullopt;
}

common::StatusOr<DocHolder> Normalise(const Value& query, bool isQuery) {
  if (const common::DocMapPtr* doc = query.get<common::DocMapPtr>()) {
    return DocHolder{*doc};
  }
  const std::string* text = query.get<std::string>();
  if (!text) return DocHolder{};
  // The parser takes a NUL byte for the end of its input and would drop what follows; JSON
  // allows none outside strings, nor raw inside them.
  if (const std::size_t nul = text->find('\0'); nul != std::string::npos) {
    return Invalid(fmt::format("text holds a NUL byte at {}", nul));
  }

  const JsonText json(*text);
  TextReader reader(*text, json);
  if (!nlohmann::json::sax_parse(json.json, &reader)) return Invalid(reader.error());
  DocHolder holder{reader.document()};
  if (isQuery) {
    Value whole(holder.map);
    IdsFromTextAtEveryDepth(whole);
  }
  return holder;
}

}  // namespace

common::StatusOr<DocHolder> ObjToM(const Value& query) { return ObjToMQ(query, true); }

common::StatusOr<DocHolder> ObjToMQ(const Value& query, bool isQuery) {
  try {
    return Normalise(query, isQuery);
  } catch (...) {
    return Catch(std::current_exception());
  }
}

common::StatusOr<DocHolder> DocumentOf(const Value& v, std::string_view what, bool isQuery) {
  if (const common::DocMapPtr* doc = v.get<common::DocMapPtr>(); doc && !*doc) {
    return Invalid(fmt::format("{} is a document reference that holds no document", what));
  }
  if (!v.absent() && !v.doc() && !v.get<std::string>()) {
    return Invalid(fmt::format("{} is {}, not a document", what, common::KindName(v)));
  }
  common::StatusOr<DocHolder> holder = ObjToMQ(v, isQuery);
  if (!holder.ok()) {
    const common::Status why = holder.status();
    return common::Status(why.domain(), why.code(), fmt::format("{} {}", what, why.message()));
  }
  return holder;
}

common::Status autoUpdateTime(std::string_view /*db*/, std::string_view coll, DocHolder& ue) {
  if (coll != "user") return common::Status();
  if (!ue.map) return Invalid("update holds no document to stamp");
  const Value stamp(static_cast<std::int64_t>(std::time(nullptr)));
  // The stamp goes into copies: the maps the caller handed in may be shared, with other
  // threads too, and stay as they were.
  auto stamped = std::make_shared<DocMap>(*ue.map);
  if (!stamped->empty() && !stamped->begin()->first.starts_with('$')) {
    (*stamped)[std::string(kStamp)] = stamp;  // a replacement
  } else {
    common::DocMapPtr ownSet = common::NewDoc();
    if (const auto it = stamped->find("$set"); it != stamped->end()) {
      // The store refuses a $set of anything but a document ("Modifiers operate on fields
      // but we found type int instead"); with the stamp in its place, the update would
      // write the stamp alone and be reported a success.
      const DocMap* fields = it->second.doc();
      if (!fields) {
        return Invalid(fmt::format("update's \"$set\" is {}, not a document of fields to set",
                                   it->second.get<common::DocMapPtr>() ? "a reference that holds no document"
                                                                        : common::KindName(it->second)));
      }
      ownSet = std::make_shared<DocMap>(*fields);
    }
    if (const std::optional<std::string> other = OtherChangeOfTheStamp(*stamped)) {
      return Invalid(fmt::format("update of collection user changes auto_updatetime by {}, which the stamp "
                                 "sets: only a $set of it, which the stamp replaces, can stand beside it",
                                 *other));
    }
    (*ownSet)[std::string(kStamp)] = stamp;
    (*stamped)["$set"] = Value(std::move(ownSet));
  }
  ue.map = std::move(stamped);
  return common::Status();
}

std::string BsonIdToSId(const Value& uid) {
  if (const std::string* text = uid.get<std::string>()) return *text;
  if (const common::ObjectId* id = uid.get<common::ObjectId>()) return id->Hex();
  return std::string();
}

}  // namespace pushstats::mongodb
