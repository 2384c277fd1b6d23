/*
 * Each check returns its failure as text, the first one found winning, and nullopt means the name
 * can be sent.
 */
#include "names.h"

#include <fmt/format.h>

namespace pushstats::mongodb {

std::optional<std::string> NamespaceError(std::string_view db, std::string_view coll) {
  if (db.empty()) return "database name is empty";
  if (auto error = SettingError("database name", db)) return error;
  // For "my.db$" only the first match, '.', is reported.
  if (const std::size_t at = db.find_first_of("/\\. \"$"); at != std::string_view::npos) {
    return fmt::format("database name holds '{}' (MongoDB refuses / \\ . \" $ and blanks there)", db[at]);
  }
  if (coll.empty()) return "collection name is empty";
  // Dots pass here: "a" with "b.c" is accepted, as the first dot ends the database name.
  return SettingError("collection name", coll);
}

std::optional<std::string> SettingError(std::string_view what, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return fmt::format("{} holds a NUL byte", what);
  return std::nullopt;
}

}  // namespace pushstats::mongodb
