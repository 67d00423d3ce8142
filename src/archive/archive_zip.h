#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "archive/archive_staged.h"
#include "platform/filesystem.h"

namespace kovra::archive_internal {

// ZIP archives. ZipStageDiz walks the end record, the central directory and every local header,
// and makes ready a new stored FILE_ID.DIZ and a new central directory (without any other
// spelling of FILE_ID.DIZ) after the members, which keep their bytes and places:
// - in place, behind a redo journal, when the archive was just moved in and has one link, so
//   that nobody can be reading it: only the new tail is to be written;
// - otherwise in a new file beside it, which the members before the central directory are
//   copied into (inside the kernel), to be renamed over it: a reader that has it open keeps the
//   old one.
// An archive that this walk does not take exactly (ZIP64, split, inconsistent) is left to libzip,
// which rewrites it there and then: then nothing is staged.
std::optional<StagedDiz> ZipStageDiz(FileSystem& fs, const std::string& path, std::string_view diz,
                                     ArchiveOrigin origin);
void ZipCreate(FileSystem& fs, const std::string& path, const std::string& memberName,
               std::string_view data);

}  // namespace kovra::archive_internal
