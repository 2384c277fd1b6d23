// Document helpers around the store operations: normalising the forms a caller may hand
// in, stamping updates of the "user" collection, and ids as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pushstats/common/status.h"
#include "pushstats/common/value.h"

namespace pushstats::mongodb {

// A normalised document: it shares the caller's map (no copy), or holds none, which goes
// to the store as an empty document.
struct DocHolder {
  common::DocMapPtr map;
};

// ObjToMQ(query, true).
common::StatusOr<DocHolder> ObjToM(const common::Value& query);

// A document map (shared, not copied) or JSON-like text; every other kind, absence
// included, gives a holder holding none.
//
// Text is JSON in which strings may also be written in single quotes; inside those, \' is
// an apostrophe and a bare " a double quote, and every other escape reads as in JSON. It is
// read in its own key order (a repeated key keeps its first place and its last value):
// objects become maps, arrays lists, null an absent value. A number is a double, except an
// integer beyond ±2^53, where doubles no longer hold every integer: that one is a 64-bit
// integer, so that it never reaches the store rounded. The extended-JSON forms
// {"$numberInt": "1"} (int32), {"$numberLong": "1"} (int64) and {"$oid": "<24 hex digits>"}
// write those kinds from text. With isQuery, under every key "_id" or ending in "._id", at
// every depth of the document (under $or, $and, $nor, $not, $elemMatch, in each stage of a
// pipeline), text that spells an ObjectId in 24 hex digits becomes that ObjectId; any other
// value, other text included, stays as it is.
//
// Text that does not parse, is not a JSON object, nests deeper than kMaxDepth or holds an
// integer beyond the 64-bit range gives no holder (kInvalidArgument), so that it can never
// become an empty filter; the status says why, and for text that does not parse where it
// stops ("text stops parsing at byte 12 ({'name':'O'H): syntax error while parsing object -
// invalid literal; expected '}'"). A fault inside is logged by Catch and gives no holder
// (kFault).
common::StatusOr<DocHolder> ObjToMQ(const common::Value& query, bool isQuery);

// What the store operations make of a document they are handed (a filter, an update, a
// document to insert, a projection): a map (shared), text by ObjToMQ's rules, or absence,
// which gives a holder holding none. Every other kind, a reference holding no map, and text
// that ObjToMQ refuses give no holder (kInvalidArgument), the message naming what: "filter
// is int32, not a document", "filter text stops parsing at byte 5 (...): ...".
common::StatusOr<DocHolder> DocumentOf(const common::Value& v, std::string_view what, bool isQuery);

// For collection "user" exactly: sets "auto_updatetime" (Unix seconds, 64-bit) in the
// update's "$set", creating "$set" when missing, or, in a replacement (fields, no
// operators), as a field of its own. ue then holds a copy of the update that holds the
// stamp: the maps it shared before, the caller's among them, are not changed. The stamp
// keeps what the update means, or refuses it (kInvalidArgument, ue unchanged): ue holding
// no map, and a "$set" that holds no document (a number, text, a list, null, absent,
// a reference to no map), which the store refuses on every other collection and which the
// stamp would turn into a write of the stamp alone. db is not looked at.
common::Status autoUpdateTime(std::string_view db, std::string_view coll, DocHolder& ue);

// Text stays as it is, an ObjectId gives its 24 lower-case hex digits, anything else "".
std::string BsonIdToSId(const common::Value& uid);

}  // namespace pushstats::mongodb
