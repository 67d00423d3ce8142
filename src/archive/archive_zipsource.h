#pragma once

#include <string>
#include <string_view>

#include "platform/filesystem.h"

namespace kovra::archive_internal {

// FILE_ID.DIZ through libzip, for the ZIP archives that the in-process writer leaves to it
// (ZIP64, split or inconsistent ones). libzip opens the archive with its consistency checks, so a
// damaged file is refused rather than taken for a new archive; every top-level FILE_ID.DIZ in any
// case is deleted and the new one added stored. libzip reads and writes through the file-system
// seam: the new archive is a ReplacementFile beside the old one, renamed over it on commit.
void LibzipPutDiz(FileSystem& fs, const std::string& path, std::string_view diz);

}  // namespace kovra::archive_internal
