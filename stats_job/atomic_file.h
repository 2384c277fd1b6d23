// Replacing a file so that a reader sees either the old content or the new, never a part.
#pragma once

#include <string>
#include <string_view>

#include "stats_job/status.h"

namespace stats {

// Writes content to a new temporary file in path's folder (never one that exists already),
// flushes it to disk and renames it over path. On an error the temporary file is removed,
// path is left as it was, and the message names the path and the cause.
Status ReplaceFile(const std::string& path, std::string_view content);

}  // namespace stats
