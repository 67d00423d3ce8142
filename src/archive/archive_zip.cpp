#include "archive/archive_zip.h"

#include <ctime>

#include "archive/archive_common.h"
#include "archive/archive_reader.h"
#include "archive/archive_replacement.h"
#include "archive/archive_zipdir.h"
#include "archive/archive_zipsource.h"
#include "platform/posix.h"

namespace kovra::archive_internal {

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFu;
// Members moved down over an old FILE_ID.DIZ go into the redo journal twice (old and new): past
// this, the copying rewrite moves them instead.
constexpr uint64_t kMaxMovedInPlace = uint64_t{1} << 20;
// The old tail (and so the new one) of an in-place rewrite: what a journal can hold (a huge
// central directory is copied instead).
constexpr uint64_t kMaxTailInPlace = uint64_t{16} << 20;

// The in-place rewrite of the archive at `path` (`stat`), whose bytes from the tail's offset on
// are `oldTail`; `moved` holds the members that move down, read already.
StagedDiz InPlace(const std::string& path, const FileStat& stat, const ZipLayout& layout,
                  std::string moved, std::string oldTail, std::string_view diz) {
  StagedDiz staged;
  staged.old = stat;
  TailRewrite& rewrite = staged.inPlace.emplace();
  rewrite.archivePath = path;
  rewrite.device = stat.device;
  rewrite.inode = stat.inode;
  rewrite.mtimeNs = stat.mtimeNs;
  rewrite.offset = layout.tailOffset;
  rewrite.oldSize = stat.size;
  rewrite.newTail = std::move(moved);
  rewrite.newTail += ZipTail(layout, diz, DosDateTime(std::time(nullptr)));
  rewrite.oldTail = std::move(oldTail);
  return staged;
}

// The rewrite that `seen` makes ready without a read, while `now` is the file it saw as it was.
std::optional<StagedDiz> FromSeen(const std::string& path, std::string_view diz, ZipSeen& seen,
                                  const FileStat& now) {
  if (now.kind != FileKind::Regular || !now.SameFile(seen.stat) || now.links != 1 ||
      now.size != seen.stat.size || now.mtimeNs != seen.stat.mtimeNs)
    return std::nullopt;
  seen.layout.keptDirectory = seen.oldTail.substr(0, seen.directorySize);
  return InPlace(path, now, seen.layout, {}, std::move(seen.oldTail), diz);
}

// Nothing when the archive is one to leave to libzip.
std::optional<StagedDiz> StageInProcess(FileSystem& fs, const std::string& path,
                                        std::string_view diz, ArchiveOrigin origin,
                                        bool mayRewriteInPlace) {
  ArchiveReader in(fs, path, "a ZIP");
  // libzip would take an empty file for an empty archive; here it is a damaged one.
  in.RequireNotEmpty();
  std::optional<ZipLayout> layout = ReadZipLayout(in);
  if (!layout) return std::nullopt;
  // Another name for the file could be open in a reader; a file just moved in has none.
  if (mayRewriteInPlace && origin == ArchiveOrigin::JustMovedIn && in.Stat().links == 1 &&
      layout->directoryOffset - layout->tailOffset <= kMaxMovedInPlace &&
      in.Size() - layout->tailOffset <= kMaxTailInPlace) {
    std::string moved;
    for (const auto& [offset, length] : layout->moved)
      moved += in.Read(offset, static_cast<size_t>(length), static_cast<size_t>(length));
    std::string oldTail =
        in.Read(layout->tailOffset, static_cast<size_t>(in.Size() - layout->tailOffset));
    return InPlace(path, in.Stat(), *layout, std::move(moved), std::move(oldTail), diz);
  }
  StagedDiz staged;
  staged.old = in.Stat();
  staged.replacement = std::make_unique<ReplacementFile>(fs, path, "zip");
  staged.replacement->CopyFrom(in.Input(), 0, layout->tailOffset);
  for (const auto& [offset, length] : layout->moved)
    staged.replacement->CopyFrom(in.Input(), offset, length);
  staged.replacement->Write(ZipTail(*layout, diz, DosDateTime(std::time(nullptr))));
  return staged;
}

}  // namespace

std::optional<StagedDiz> ZipStageDiz(FileSystem& fs, const std::string& path, std::string_view diz,
                                     ArchiveOrigin origin, bool mayRewriteInPlace,
                                     std::optional<ZipSeen> seen, const FileStat& now) {
  if (seen && mayRewriteInPlace && origin == ArchiveOrigin::JustMovedIn) {
    if (std::optional<StagedDiz> staged = FromSeen(path, diz, *seen, now)) return staged;
  }
  std::optional<StagedDiz> staged = StageInProcess(fs, path, diz, origin, mayRewriteInPlace);
  if (!staged) LibzipPutDiz(fs, path, diz);
  return staged;
}

std::optional<ZipSeen> ZipCheck(FileSystem& fs, const std::string& path) {
  ArchiveReader in(fs, path, "a ZIP");
  in.RequireNotEmpty();
  std::optional<ZipLayout> layout = ReadZipLayout(in);
  // With an old FILE_ID.DIZ members move, and the tail no longer begins at the directory.
  if (!layout || layout->tailOffset != layout->directoryOffset ||
      in.Size() - layout->tailOffset > kMaxSeenTail)
    return std::nullopt;
  ZipSeen seen;
  seen.stat = in.Stat();
  seen.directorySize = layout->keptDirectory.size();
  layout->keptDirectory.clear();
  layout->keptDirectory.shrink_to_fit();
  seen.layout = std::move(*layout);
  seen.oldTail =
      in.Read(seen.layout.tailOffset, static_cast<size_t>(in.Size() - seen.layout.tailOffset));
  return seen;
}

void ZipCreate(FileSystem& fs, const std::string& path, const std::string& memberName,
               std::string_view data) {
  if (memberName.empty() || memberName.size() > 0xFFFF ||
      memberName.find('\0') != std::string::npos) {
    Fail("cannot store a member in", path, "bad member name for a ZIP archive");
  }
  if (data.size() > kMax32 / 2) Fail("cannot store a member in", path, "member too large");
  RequireMissing(fs, path);
  ReplacementFile out(fs, path, "zip");
  out.Write(ZipArchive(memberName, data, DosDateTime(std::time(nullptr))));
  out.CommitNew();
}

}  // namespace kovra::archive_internal
