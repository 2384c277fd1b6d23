/*
 * Keeps the books of a pass in one flat table, a block of kKinds cells per reason, and turns them
 * into log text. A cell number is reason * kKinds + kind index, so division gives back the reason
 * and the remainder the kind; the sums, Lines and Merge all rest on that layout. records_ and
 * examples_ share the numbering. LedgerLines is the way out to the log: it prints a balance and
 * then each cell in use, with texts from kReasons and KindName.
 */
#include "stats_job/core/ledger.h"

#include <fmt/format.h>

#include "stats_job/core/plural.h"

namespace stats {

namespace {

// Longer _id texts are cut here, on a character boundary, and marked.
constexpr std::size_t kIdTextBytes = 80;

// The end of the longest UTF-8 prefix of text within bytes, on a character boundary.
std::size_t CutAt(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text.size();
  // text[end] is the first byte left out. If it continues a character, the cut moves back to that
  // character's lead byte: with a limit of 80 and a three-byte character at 79 to 81, the cut
  // falls at 79. The size check above keeps the index in range.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

std::string_view KindName(std::uint8_t bsonType) {
  switch (bsonType) {
    case 0: return "absent";
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "object";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binData";
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_OID: return "objectId";
    case BSON_TYPE_BOOL: return "bool";
    case BSON_TYPE_DATE_TIME: return "date";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_DBPOINTER: return "dbPointer";
    case BSON_TYPE_CODE: return "javascript";
    case BSON_TYPE_SYMBOL: return "symbol";
    case BSON_TYPE_CODEWSCOPE: return "javascriptWithScope";
    case BSON_TYPE_INT32: return "int";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "long";
    case BSON_TYPE_DECIMAL128: return "decimal";
    case BSON_TYPE_MINKEY: return "minKey";
    case BSON_TYPE_MAXKEY: return "maxKey";
    default: return "unknown";
  }
}

std::string IdText(const bson_iter_t& id) {
  if (bson_iter_type(&id) == BSON_TYPE_OID) {
    // 24 hex digits and the terminating null.
    char hex[25];
    bson_oid_to_string(bson_iter_oid(&id), hex);
    return hex;
  }
  // The value alone, as extended JSON: a one-field document's text without its braces.
  bson_t doc = BSON_INITIALIZER;
  bson_append_iter(&doc, "", 0, &id);
  std::size_t length = 0;
  char* json = bson_as_relaxed_extended_json(&doc, &length);
  bson_destroy(&doc);
  if (!json) return "(an _id that cannot be shown)";
  std::string_view text(json, length);
  // { "" : VALUE }
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) text.remove_prefix(colon + 1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '}')) text.remove_suffix(1);
  // Copied here because text only points into json, which is freed below.
  std::string out(text.substr(0, CutAt(text, kIdTextBytes)));
  if (out.size() < text.size()) out += "…";
  bson_free(json);
  return out;
}

Ledger::Ledger() : examples_(kReasonCount * kKinds) {}

// Type codes up to decimal (19) are their own index; maxKey and minKey lie far above and are
// folded into 20 and 21, which makes the 22 of kKinds. Any other code shares cell 0 with absent
// fields. TypeOfKind must stay the inverse.
std::size_t Ledger::KindIndex(std::uint8_t bsonType) {
  if (bsonType == BSON_TYPE_MAXKEY) return 20;
  if (bsonType == BSON_TYPE_MINKEY) return 21;
  return bsonType <= BSON_TYPE_DECIMAL128 ? bsonType : 0;
}

std::uint8_t Ledger::TypeOfKind(std::size_t index) {
  if (index == 20) return BSON_TYPE_MAXKEY;
  if (index == 21) return BSON_TYPE_MINKEY;
  return static_cast<std::uint8_t>(index);
}

void Ledger::Merge(const Ledger& other) {
  counted_ += other.counted_;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    // Must be tested before the addition below: an empty cell takes the other's example, a used
    // one keeps its own.
    if (records_[i] == 0) examples_[i] = other.examples_[i];
    records_[i] += other.records_[i];
  }
}

std::int64_t Ledger::Held() const {
  std::int64_t held = 0;
  for (const std::int64_t records : records_) held += records;
  return held;
}

std::int64_t Ledger::Held(bool countedByRules) const {
  std::int64_t held = 0;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (kReasons[i / kKinds].counted == countedByRules) held += records_[i];
  }
  return held;
}

std::int64_t Ledger::Held(Reason reason) const {
  std::int64_t held = 0;
  const std::size_t first = static_cast<std::size_t>(reason) * kKinds;
  for (std::size_t i = first; i < first + kKinds; ++i) held += records_[i];
  return held;
}

// Cell 38, for instance, is 38 / 22 = 1, kUseridNotText, and 38 % 22 = 16, an int. The example
// pointers lead into examples_, so the lines must not outlive the ledger.
std::vector<Ledger::Line> Ledger::Lines() const {
  std::vector<Line> lines;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (records_[i] == 0) continue;
    lines.push_back({static_cast<Reason>(i / kKinds), TypeOfKind(i % kKinds), records_[i],
                     examples_[i] ? &*examples_[i] : nullptr});
  }
  return lines;
}

// Hands out pointers into the ledger, so that a caller can fill in an id in place. An example with
// neither an id nor a filter is left out, as there is nothing to look it up by.
std::vector<Example*> Ledger::Unresolved() {
  std::vector<Example*> examples;
  for (std::optional<Example>& example : examples_) {
    if (example && example->id.empty() && !example->find.absent()) examples.push_back(&*example);
  }
  return examples;
}

std::string ReasonText(Reason reason, std::uint8_t bsonType) {
  // The format text comes from a table row picked at run time, hence fmt::runtime. A row without
  // {kind} simply leaves the argument unused.
  return fmt::format(fmt::runtime(RowOf(reason).text), fmt::arg("kind", KindName(bsonType)));
}

std::vector<std::string> LedgerLines(std::string_view pass, std::int64_t read, const Ledger& ledger) {
  std::vector<std::string> lines;
  if (ledger.Held() == 0) return lines;
  lines.push_back(fmt::format("{}: {} read = {} counted + {} counted by the loose rules + {} not counted, "
                              "for the reasons below",
                              pass, Plural(read, "record", "records"), ledger.counted(), ledger.Held(true),
                              ledger.Held(false)));
  for (const Ledger::Line& line : ledger.Lines()) {
    const Example* example = line.example;
    lines.push_back(fmt::format("{}: {} {}: {}{}", pass, line.records,
                                RowOf(line.reason).counted ? "counted by the loose rules" : "not counted",
                                ReasonText(line.reason, line.bsonType),
                                example && !example->id.empty() ? fmt::format(" (e.g. _id {})", example->id) : ""));
  }
  return lines;
}

}  // namespace stats
