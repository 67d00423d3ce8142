#pragma once

#include <string>
#include <string_view>

#include "archive/archive_staged.h"
#include "platform/filesystem.h"

namespace kovra::archive_internal {

// LHA archives (.LZH, .LHZ) of header levels 0, 1 and 2: level-0 and level-1 header sums,
// level-2 header CRCs where present and the CRC-16 of stored (-lh0-, -lz4-) members are checked.
// The archive may end in a zero byte or just at a member's end; anything after that is refused,
// as are level-3 headers. A member counts as FILE_ID.DIZ only without a directory. The new one is
// written with a level-0 header, stored, and the archive ends in a zero byte.
StagedDiz LhaStageDiz(FileSystem& fs, const std::string& path, std::string_view diz);
// The walk of LhaStageDiz alone: throws what it would throw, and makes nothing ready.
void LhaCheck(FileSystem& fs, const std::string& path);
void LhaCreate(FileSystem& fs, const std::string& path, const std::string& memberName,
               std::string_view data);

}  // namespace kovra::archive_internal
