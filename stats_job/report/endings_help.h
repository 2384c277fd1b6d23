// The exit statuses as --help and the documents list them, rendered from the table of
// endings (core/ending.h), so that a new ending is listed everywhere once it has its row.
#pragma once

#include <string>

namespace stats {

// --help's "Exit status:" block: every ending but running, by exit status, each with its
// meaning, wrapped to 90 columns.
std::string ExitStatusHelp();

// The same as a Markdown table (status | ending | meaning), as README.md holds it.
std::string ExitStatusTable();

}  // namespace stats
