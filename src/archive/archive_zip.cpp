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

// Nothing when the archive is one to leave to libzip.
std::optional<StagedDiz> StageInProcess(FileSystem& fs, const std::string& path,
                                        std::string_view diz, ArchiveOrigin origin) {
  ArchiveReader in(fs, path, "a ZIP");
  // libzip would take an empty file for an empty archive; here it is a damaged one.
  in.RequireNotEmpty();
  std::string whyNot;
  std::optional<ZipLayout> layout = ReadZipLayout(in, whyNot);
  if (!layout || layout->keptEntries == 0xFFFF) return std::nullopt;
  std::string tail = ZipTail(*layout, diz, DosDateTime(std::time(nullptr)));
  if (layout->tailOffset + tail.size() > kMax32) return std::nullopt;

  StagedDiz staged;
  staged.path = path;
  staged.old = in.Stat();
  // Another name for the file could be open in a reader; a file just moved in has none.
  if (origin == ArchiveOrigin::JustMovedIn && in.Stat().links == 1) {
    TailRewrite& rewrite = staged.inPlace.emplace();
    rewrite.archiveName = posix::BaseName(path);
    rewrite.inode = in.Stat().inode;
    rewrite.offset = layout->tailOffset;
    rewrite.oldSize = in.Size();
    rewrite.newTail = std::move(tail);
    rewrite.oldTail = in.Read(rewrite.offset, static_cast<size_t>(in.Size() - rewrite.offset));
    return staged;
  }
  staged.replacement = std::make_unique<ReplacementFile>(fs, path, "zip");
  staged.replacement->CopyFrom(in.Input(), 0, layout->tailOffset);
  staged.replacement->Write(tail);
  return staged;
}

}  // namespace

std::optional<StagedDiz> ZipStageDiz(FileSystem& fs, const std::string& path, std::string_view diz,
                                     ArchiveOrigin origin) {
  std::optional<StagedDiz> staged = StageInProcess(fs, path, diz, origin);
  if (!staged) LibzipPutDiz(fs, path, diz);
  return staged;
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
