// Replacing a file so that a reader sees either the old content or the new, never a part.
#pragma once

#include <string>
#include <string_view>

#include "stats_job/core/status.h"

namespace stats {

// Writes content to a new temporary file in path's folder (never one that exists already),
// flushes it to disk and renames it over path. When path is a symbolic link, the file it
// leads to is replaced so, in that file's folder, and the link stays as it is. On an error
// the temporary file is removed, the file is left as it was, and the message names the path
// and the cause.
Status ReplaceFile(const std::string& path, std::string_view content);

// The file that ReplaceFile(path, ...) writes, as one absolute name: a symbolic link at path
// followed, the links of its folders resolved, "." and ".." gone. Two paths that reach one
// file give one name: for the outputs' locks, and the check that two outputs are not one.
std::string OutputIdentity(const std::string& path);

// Whether a file that ReplaceFile would replace may be replaced: nothing there, an empty
// regular file, or a regular file whose content ours() recognises as the program's own
// output. Anything else (a program, a folder, a device, someone's document) is refused:
// the error names the path and says that it is not `what`.
Status CheckReplaceable(const std::string& path, bool (*ours)(std::string_view content), std::string_view what);

}  // namespace stats
