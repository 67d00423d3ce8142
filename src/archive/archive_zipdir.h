#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_reader.h"

namespace kovra::archive_internal {

// Where a ZIP archive's new FILE_ID.DIZ goes and what moves. Everything before `tailOffset` keeps
// its bytes and its place; from there on the members that stay are moved down over the old
// FILE_ID.DIZ members (any spelling), so that no reader, streaming ones included, finds an old
// one; then come the new member, the central directory and the end records.
struct ZipLayout {
  uint64_t tailOffset = 0;  // the first old FILE_ID.DIZ member, or the central directory
  // The byte ranges (offset, length) at or after tailOffset that stay, in order: written from
  // tailOffset on, back to back.
  std::vector<std::pair<uint64_t, uint64_t>> moved;
  uint64_t movedBytes = 0;
  uint64_t directoryOffset = 0;  // where the old central directory begins
  std::string keptDirectory;     // the entries that stay, their offsets set to where they land
  uint64_t keptEntries = 0;
  std::string endRecord;  // the old end of central directory record, with the archive's comment
  std::string zip64End;   // the old zip64 end record, when the archive has one

  uint64_t DizOffset() const { return tailOffset + movedBytes; }
};

// Walks the end records, the central directory and every local header, ZIP64 included. Throws
// DamagedArchive for what is not a sound archive ("not a ZIP archive ...") and for a sound one
// that cannot be kept exactly ("cannot rewrite ...": split archives, bytes after the end other
// than a transfer's padding, a stub the offsets do not count). Returns nothing for an archive
// whose central directory is too large to hold in memory.
std::optional<ZipLayout> ReadZipLayout(ArchiveReader& in);

// A member as the central directory lists it.
struct ZipMember {
  std::string name;
  uint64_t local = 0;  // offset of its local header
  uint64_t packed = 0;
  uint64_t original = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc = 0;
};

// The members of the central directory, with the end records and the directory's place checked
// as ReadZipLayout checks them; no local header is read. A directory over 64 MiB is refused.
std::vector<ZipMember> ReadZipDirectory(ArchiveReader& in);

// The stored FILE_ID.DIZ member, the new central directory and the end records (a ZIP64 pair
// where the archive had one or now needs one), to be written from `layout.DizOffset()` on.
std::string ZipTail(const ZipLayout& layout, std::string_view diz, uint32_t dosTime);

// A whole archive of one stored member.
std::string ZipArchive(const std::string& name, std::string_view data, uint32_t dosTime);

}  // namespace kovra::archive_internal
