#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/archive_reader.h"

namespace kovra::archive_internal {

// Where a ZIP archive's new FILE_ID.DIZ goes and what stays. Every member before `tailOffset`
// keeps its bytes and its place, so the kept central directory entries stay valid as they are.
struct ZipLayout {
  uint64_t tailOffset = 0;    // the central directory, or the FILE_ID.DIZ members that end the data
  std::string keptDirectory;  // the central directory entries that stay, byte for byte
  uint16_t keptEntries = 0;
  std::string endRecord;  // the old end of central directory record, with the archive's comment
};

// Walks the end record, the central directory and every local header. Returns nothing, and says
// why in `whyNot`, for an archive that this writer leaves to libzip: ZIP64, split archives, data
// before the first member or between the directory and the end, local headers that disagree with
// the directory, members that overlap, or an archive too large to keep without ZIP64.
std::optional<ZipLayout> ReadZipLayout(ArchiveReader& in, std::string& whyNot);

// The stored FILE_ID.DIZ member, the new central directory and the end record, to be written
// from `layout.tailOffset` on.
std::string ZipTail(const ZipLayout& layout, std::string_view diz, uint32_t dosTime);

// A whole archive of one stored member.
std::string ZipArchive(const std::string& name, std::string_view data, uint32_t dosTime);

}  // namespace kovra::archive_internal
