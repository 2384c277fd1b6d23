// Document helpers around updates: normalising the forms a caller may hand in, stamping
// updates of the "user" collection, and ids as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pushstats/common/value.h"

namespace pushstats::mongodb {

// A normalised document: it shares the caller's map (no copy), or holds none, which goes
// to the store as an empty document.
struct DocHolder {
  common::DocMapPtr map;
};

// ObjToMQ(query, true).
std::optional<DocHolder> ObjToM(const common::Value& query);

// A document map (shared, not copied) or JSON-like text in which single quotes stand for
// double quotes; every other kind, absence included, gives a holder holding none. Text
// that is not a JSON object gives no holder, so that it can never become an empty filter.
// With isQuery, a text "_id" becomes the ObjectId it spells (all zero when it spells
// none), and so does every value of an operator map under "_id"; a value there that is
// not text is a fault: it is logged and gives no holder.
std::optional<DocHolder> ObjToMQ(const common::Value& query, bool isQuery);

// For collection "user" exactly: sets "auto_updatetime" (Unix seconds, 64-bit) in the
// update's "$set", creating "$set" when missing. The caller's own "$set" map gains it.
// Throws Fault when ue holds no map. db is not looked at.
void autoUpdateTime(std::string_view db, std::string_view coll, DocHolder& ue);

// Text stays as it is, an ObjectId gives its 24 lower-case hex digits, anything else "".
std::string BsonIdToSId(const common::Value& uid);

}  // namespace pushstats::mongodb
