#pragma once

#include <string>
#include <string_view>

#include "archive/archive_staged.h"
#include "platform/filesystem.h"

namespace kovra::archive_internal {

// ARJ archives starting with their main header (no self-extracting ones). Every header's CRC-32,
// every extended header's CRC-32 and the CRC-32 of stored binary members are checked, and the
// walk must end exactly at the end of the file. Refused: multiple volumes, split members,
// secured archives, archives with recovery data or chapters, comment and chapter members.
// The main header and the other members are copied byte for byte; FILE_ID.DIZ is appended
// stored, before the end header.
StagedDiz ArjStageDiz(FileSystem& fs, const std::string& path, std::string_view diz);
// The walk of ArjStageDiz alone: throws what it would throw, and makes nothing ready.
void ArjCheck(FileSystem& fs, const std::string& path);
void ArjCreate(FileSystem& fs, const std::string& path, const std::string& memberName,
               std::string_view data);

}  // namespace kovra::archive_internal
