// The names a caller gives the driver: database and collection names are C strings to it,
// and some it cannot take at all (an empty collection name aborts a find inside it), so
// they are checked before anything is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pushstats::mongodb {

// Why the store cannot take db.coll as a namespace, or nothing when it can: a database name
// that is empty, holds a NUL byte or one of the characters / \ . " $ (which MongoDB refuses
// and which would split the namespace elsewhere), or a collection name that is empty or
// holds a NUL byte.
std::optional<std::string> NamespaceError(std::string_view db, std::string_view coll);

// Why a setting cannot go to the driver, or nothing: a NUL byte would cut it short there.
std::optional<std::string> SettingError(std::string_view what, std::string_view value);

}  // namespace pushstats::mongodb
