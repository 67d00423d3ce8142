#include "platform/commands.h"

#include "platform/posix.h"
#include "platform/runerror.h"

namespace kovra {

namespace {

// Written into a file nobody can swap before it has its name: see FileSystem::WriteNewFile.
void CopyIntoNewFile(FileSystem& fs, const std::string& from, const std::string& to) {
  auto in = fs.OpenRead(from);
  fs.WriteNewFile(to, [&](OutputFile& out) {
    char buf[65536];
    while (size_t n = in->Read(buf, sizeof buf)) out.Write(std::string_view(buf, n));
    out.Sync();
    if (out.Stat().size != in->Stat().size)
      throw RunError("copy of " + from + " to " + to + " came out short");
  });
}

}  // namespace

bool CopyFileNoReplace(FileSystem& fs, const std::string& from, const std::string& to) {
  // A link refuses an existing `to` by itself; only a copy needs the checks beforehand.
  if (fs.Link(from, to)) return true;
  if (fs.Kind(from) != FileKind::Regular) throw RunError("cannot copy", from, "not a file");
  if (fs.Kind(to) != FileKind::Missing) throw RunError("cannot copy to", to, "File exists");
  CopyIntoNewFile(fs, from, to);
  return false;
}

bool SameContents(FileSystem& fs, const std::string& a, const std::string& b) {
  FileStat sa = fs.Stat(a);
  FileStat sb = fs.Stat(b);
  if (sa.kind != FileKind::Regular || sb.kind != FileKind::Regular || sa.size != sb.size)
    return false;
  constexpr size_t kPiece = size_t{1} << 20;
  for (uint64_t at = 0; at < sa.size; at += kPiece)
    if (fs.ReadAt(a, at, kPiece) != fs.ReadAt(b, at, kPiece)) return false;
  return true;
}

}  // namespace kovra
