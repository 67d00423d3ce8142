#pragma once

#include <string>
#include <string_view>

#include "archive/archive_staged.h"
#include "platform/filesystem.h"

namespace kovra::archive_internal {

// ARC-style PAK archives: 0x1A headers of methods 1 (old stored) to 11, ended by 0x1A 0x00.
// The CRC-16 of stored members is checked. PAK's extended records after the end marker are not
// walked: an archive with any is refused, except for the bare 0xFE 0x00 that stands for none,
// which is kept. FILE_ID.DIZ is appended stored (method 2).
StagedDiz PakStageDiz(FileSystem& fs, const std::string& path, std::string_view diz);
// The walk of PakStageDiz alone: throws what it would throw, and makes nothing ready.
void PakCheck(FileSystem& fs, const std::string& path);
void PakCreate(FileSystem& fs, const std::string& path, const std::string& memberName,
               std::string_view data);

}  // namespace kovra::archive_internal
