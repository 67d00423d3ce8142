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

// Nothing when the archive is one to leave to libzip.
std::optional<StagedDiz> StageInProcess(FileSystem& fs, const std::string& path,
                                        std::string_view diz, ArchiveOrigin origin,
                                        bool mayRewriteInPlace) {
  ArchiveReader in(fs, path, "a ZIP");
  // libzip would take an empty file for an empty archive; here it is a damaged one.
  in.RequireNotEmpty();
  std::optional<ZipLayout> layout = ReadZipLayout(in);
  if (!layout) return std::nullopt;
  std::string tail = ZipTail(*layout, diz, DosDateTime(std::time(nullptr)));

  StagedDiz staged;
  staged.path = path;
  staged.old = in.Stat();
  // Another name for the file could be open in a reader; a file just moved in has none.
  if (mayRewriteInPlace && origin == ArchiveOrigin::JustMovedIn && in.Stat().links == 1 &&
      layout->directoryOffset - layout->tailOffset <= kMaxMovedInPlace &&
      in.Size() - layout->tailOffset <= kMaxTailInPlace) {
    TailRewrite& rewrite = staged.inPlace.emplace();
    rewrite.archivePath = path;
    rewrite.device = in.Stat().device;
    rewrite.inode = in.Stat().inode;
    rewrite.offset = layout->tailOffset;
    rewrite.oldSize = in.Size();
    for (const auto& [offset, length] : layout->moved)
      rewrite.newTail += in.Read(offset, static_cast<size_t>(length), static_cast<size_t>(length));
    rewrite.newTail += tail;
    rewrite.oldTail = in.Read(rewrite.offset, static_cast<size_t>(in.Size() - rewrite.offset));
    return staged;
  }
  staged.replacement = std::make_unique<ReplacementFile>(fs, path, "zip");
  staged.replacement->CopyFrom(in.Input(), 0, layout->tailOffset);
  for (const auto& [offset, length] : layout->moved)
    staged.replacement->CopyFrom(in.Input(), offset, length);
  staged.replacement->Write(tail);
  return staged;
}

}  // namespace

std::optional<StagedDiz> ZipStageDiz(FileSystem& fs, const std::string& path, std::string_view diz,
                                     ArchiveOrigin origin, bool mayRewriteInPlace) {
  std::optional<StagedDiz> staged = StageInProcess(fs, path, diz, origin, mayRewriteInPlace);
  if (!staged) LibzipPutDiz(fs, path, diz);
  return staged;
}

void ZipCheck(FileSystem& fs, const std::string& path) {
  ArchiveReader in(fs, path, "a ZIP");
  in.RequireNotEmpty();
  ReadZipLayout(in);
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
