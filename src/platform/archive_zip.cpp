#include "platform/archive_zip.h"

#include <ctime>

#include "platform/archive_common.h"
#include "platform/archive_journal.h"
#include "platform/archive_reader.h"
#include "platform/archive_replacement.h"
#include "platform/archive_zipdir.h"
#include "platform/archive_zipsource.h"
#include "platform/posix.h"

namespace kovra::archive_internal {

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFu;

// False when the archive is one to leave to libzip.
bool PutDizInProcess(FileSystem& fs, const std::string& path, std::string_view diz,
                     ArchiveOrigin origin) {
  ArchiveReader in(fs, path, "a ZIP");
  // libzip would take an empty file for an empty archive; here it is a damaged one.
  in.RequireNotEmpty();
  std::string whyNot;
  std::optional<ZipLayout> layout = ReadZipLayout(in, whyNot);
  if (!layout || layout->keptEntries == 0xFFFF) return false;
  std::string tail = ZipTail(*layout, diz, DosDateTime(std::time(nullptr)));
  if (layout->tailOffset + tail.size() > kMax32) return false;

  // Another name for the file could be open in a reader; a file just moved in has none.
  if (origin == ArchiveOrigin::JustMovedIn && in.Stat().links == 1) {
    TailRewrite rewrite;
    rewrite.archiveName = posix::BaseName(path);
    rewrite.inode = in.Stat().inode;
    rewrite.offset = layout->tailOffset;
    rewrite.oldSize = in.Size();
    rewrite.newTail = std::move(tail);
    rewrite.oldTail = in.Read(rewrite.offset, static_cast<size_t>(in.Size() - rewrite.offset));
    RewriteTailInPlace(fs, path, rewrite);
    return true;
  }
  ReplacementFile out(fs, path, "zip");
  out.CopyFrom(in.Input(), 0, layout->tailOffset);
  out.Write(tail);
  out.CommitReplacing(in.Stat());
  return true;
}

}  // namespace

void ZipPutDiz(FileSystem& fs, const std::string& path, std::string_view diz,
               ArchiveOrigin origin) {
  if (!PutDizInProcess(fs, path, diz, origin)) LibzipPutDiz(fs, path, diz);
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
