#pragma once

#include <string>

#include "platform/filesystem.h"

namespace kovra {

// Puts a verified copy of host file `from` at `to`: a second link where the file system allows it,
// otherwise a copy into a new file that gets its name only once it is flushed and size-checked
// (FileSystem::WriteNewFile), so that nothing can be swapped in before. Fails, leaving nothing
// behind, when `to` exists. `from` is never touched. Returns true for a link, false for a copy.
bool CopyFileNoReplace(FileSystem& fs, const std::string& from, const std::string& to);

// Whether two regular files hold the same bytes (read in pieces, so any size will do).
bool SameContents(FileSystem& fs, const std::string& a, const std::string& b);

}  // namespace kovra
