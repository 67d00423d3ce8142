#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "archive/archive_staged.h"
#include "archive/archive_types.h"
#include "archive/archive_zipdir.h"
#include "platform/filesystem.h"

namespace kovra::archive_internal {

// What the walk of an archive with no FILE_ID.DIZ found: all that its in-place rewrite needs, so
// that the check at an entry's move and the write with its batch read the archive once.
struct ZipSeen {
  FileStat stat;     // of the archive as it was read
  ZipLayout layout;  // its keptDirectory left empty: that is the head of oldTail
  size_t directorySize = 0;
  std::string oldTail;  // the central directory and the end records, as they lie in the file

  size_t Bytes() const { return oldTail.size() + layout.endRecord.size() + layout.zip64End.size(); }
};

// ZIP archives, ZIP64 ones included. ZipStageDiz walks the end records, the central directory
// and every local header, and makes ready the new tail of the archive: from the first old
// FILE_ID.DIZ member (any spelling; at the central directory when there is none) on, the members
// that stay moved down over it, then a new stored FILE_ID.DIZ, the central directory and the end
// records. Everything before that offset keeps its bytes and places. The tail is written
// - in place, behind a redo journal in the state directory, when there is one, the archive was
//   just moved in and has one link (so that nobody can be reading it), and little is to move:
//   when there is no old FILE_ID.DIZ, only the new tail is written, whatever the archive's size;
// - otherwise into a new file beside it, which the bytes before the tail are copied into (inside
//   the kernel), to be renamed over it: a reader that has it open keeps the old one.
// A central directory too large to hold in memory is left to libzip, which rewrites the archive
// there and then: then nothing is staged.
// `seen` (taken from): what ZipCheck found of the archive earlier, used instead of a new walk
// while `now`, the caller's lstat of `path`, shows the same file with the same size and mtime.
std::optional<StagedDiz> ZipStageDiz(FileSystem& fs, const std::string& path, std::string_view diz,
                                     ArchiveOrigin origin, bool mayRewriteInPlace,
                                     std::optional<ZipSeen> seen = std::nullopt,
                                     const FileStat& now = {});
// The walk of ZipStageDiz alone: throws the DamagedArchive it would throw, and makes nothing
// ready. Returns what a rewrite in place can take from the walk, for an archive with no
// FILE_ID.DIZ and a tail of at most kMaxSeenTail bytes; nothing for any other.
inline constexpr size_t kMaxSeenTail = 4096;
std::optional<ZipSeen> ZipCheck(FileSystem& fs, const std::string& path);
void ZipCreate(FileSystem& fs, const std::string& path, const std::string& memberName,
               std::string_view data);

}  // namespace kovra::archive_internal
