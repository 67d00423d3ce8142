#include "archive/archive_journal.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "archive/archive_common.h"
#include "platform/killpoint.h"
#include "platform/posix.h"

namespace kovra {

namespace {

// Not the temporary files' pattern, so the cleanup of a killed run's temporaries keeps them.
constexpr std::string_view kJournalPrefix = ".kovra-redo-";
constexpr std::string_view kJournalSuffix = ".jnl";
// A journal holds the rewrites of one or more archives of one directory, each with the archive's
// host path and identity. (The earlier forms, kept beside the archives, are never read.)
constexpr std::string_view kMagic = "KOVRA REDO 3\n";
// Larger than any journal a batch writes: its chunks end once they hold 64 MiB of tails, old and
// new, and one archive's old tail in place is at most 16 MiB (its new one as much and the text).
constexpr uint64_t kMaxJournal = uint64_t{128} << 20;

}  // namespace

namespace archive_internal {

bool IsJournalName(std::string_view name) {
  return name.size() > kJournalPrefix.size() + kJournalSuffix.size() &&
         name.substr(0, kJournalPrefix.size()) == kJournalPrefix &&
         name.substr(name.size() - kJournalSuffix.size()) == kJournalSuffix;
}

namespace {

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir == "." ? name : dir == "/" ? "/" + name : dir + "/" + name;
}

std::string FreshJournalPath(FileSystem& fs, const std::string& dir) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    std::string name = std::string(kJournalPrefix) + std::to_string(::getpid()) + "-" +
                       std::to_string(++counter) + std::string(kJournalSuffix);
    std::string path = Join(dir, name);
    if (fs.Stat(path).kind == FileKind::Missing) return path;
  }
}

std::string WriteJournalFile(FileSystem& fs, const std::string& dir,
                             const std::vector<const TailRewrite*>& rewrites, bool flush) {
  if (dir.empty()) Fail("cannot record the rewrite in", ".", "no state directory");
  std::string journal;
  try {
    std::string name = FreshJournalPath(fs, dir);
    auto out = fs.OpenWrite(name, WriteMode::CreateNew);
    journal = name;  // ours to remove from here on
    out->Write(EncodeJournal(rewrites));
    if (flush) {
      out->Sync();
      out.reset();
      fs.SyncDirectory(dir);
    }
  } catch (const RunError&) {
    if (!journal.empty()) RemoveJournal(fs, journal);
    throw;
  }
  return journal;
}

bool TryUndo(FileSystem& fs, const std::string& path, const TailRewrite& r) {
  try {
    ApplyTail(fs, path, r, true, true);
    return true;
  } catch (const RunError&) {
    return false;
  }
}

// The device the rewrite's archive is on: the one of its directory now. A file system mounted
// again (after a power cut, a reboot) may come back under another number, and the inode alone
// then names the archive that was being rewritten.
namespace {

uint64_t DeviceNow(FileSystem& fs, const std::string& path, const TailRewrite& r) {
  try {
    FileStat dir = fs.Stat(posix::DirName(path));
    if (dir.kind == FileKind::Directory) return dir.device;
  } catch (const RunError&) {
    // Judged by the recorded device.
  }
  return r.device;
}

}  // namespace

// True while every byte from the tail's offset on is the old one or the new one (or a zero past
// the old end, where a power loss leaves unwritten blocks): the rewrite was begun, not overtaken.
bool StillPending(FileSystem& fs, const std::string& path, const TailRewrite& r) {
  FileStat st = fs.Stat(path);
  uint64_t final = r.offset + r.newTail.size();
  if (st.kind != FileKind::Regular || st.links != 1 || st.device != DeviceNow(fs, path, r) ||
      st.inode != r.inode)
    return false;
  if (st.size < std::min(r.oldSize, final) || st.size > std::max(r.oldSize, final) ||
      st.size < r.offset)
    return false;
  std::string now = fs.ReadAt(path, r.offset, static_cast<size_t>(st.size - r.offset));
  if (now.size() != st.size - r.offset) return false;
  for (size_t i = 0; i < now.size(); ++i) {
    bool isNew = i < r.newTail.size() && now[i] == r.newTail[i];
    bool isOld = i < r.oldTail.size() && now[i] == r.oldTail[i];
    bool unwritten = r.offset + i >= r.oldSize && now[i] == '\0';
    if (!isNew && !isOld && !unwritten) return false;
  }
  return true;
}

// The directory of an archive path, as the run names its directories.
std::string DirectoryOf(const std::string& path) {
  return posix::DirName(path);
}

std::string Normalised(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

// The journal's bytes, or nothing for a name that is not a regular file of one link of a size a
// journal can have: such a thing is not Kovra's to read.
std::optional<std::string> ReadJournalFile(FileSystem& fs, const std::string& journal) {
  FileStat st = fs.Stat(journal);
  if (st.kind != FileKind::Regular || st.links != 1 || st.size > kMaxJournal) return std::nullopt;
  auto in = fs.OpenRead(journal);
  FileStat opened = in->Stat();
  if (opened.kind != FileKind::Regular || !opened.SameFile(st) || opened.size > kMaxJournal)
    return std::nullopt;
  std::string bytes(static_cast<size_t>(opened.size), '\0');
  bytes.resize(in->ReadAt(0, bytes.data(), bytes.size()));
  return bytes;
}

void ReplayJournal(FileSystem& fs, const std::string& journal, const std::string& hostDirectory) {
  std::optional<std::string> bytes = ReadJournalFile(fs, journal);
  if (!bytes) return;
  std::optional<std::vector<TailRewrite>> rewrites = DecodeJournal(*bytes);
  // Another directory's: left for its own recovery.
  if (rewrites && DirectoryOf(rewrites->front().archivePath) != hostDirectory) return;
  std::optional<RunError> first;
  for (const TailRewrite& r : rewrites ? *rewrites : std::vector<TailRewrite>()) {
    const std::string& archive = r.archivePath;
    try {
      AsStepOf("cannot finish the interrupted rewrite of", archive, [&] {
        if (StillPending(fs, archive, r)) ApplyTail(fs, archive, r, false, true);
      });
    } catch (const RunError& e) {
      if (!first) first = e;
    }
  }
  // Kept for the next run while any of its rewrites is unfinished.
  if (first) throw *first;
  fs.Remove(journal);
}

bool Take(std::string_view& in, size_t n, std::string_view& out) {
  if (in.size() < n) return false;
  out = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

bool TakeNumber(std::string_view& in, uint64_t& value) {
  std::string_view field;
  if (!Take(in, 8, field)) return false;
  value = Le64(field, 0);
  return true;
}

bool TakeBytes(std::string_view& in, std::string& value) {
  uint64_t size = 0;
  std::string_view field;
  if (!TakeNumber(in, size) || size > in.size() || !Take(in, static_cast<size_t>(size), field))
    return false;
  value = field;
  return true;
}

bool IsHostPath(const std::string& path) {
  return !path.empty() && path.back() != '/' && path.find('\0') == std::string::npos;
}

bool TakeRewrite(std::string_view& in, TailRewrite& r) {
  return TakeNumber(in, r.device) && TakeNumber(in, r.inode) && TakeNumber(in, r.offset) &&
         TakeNumber(in, r.oldSize) && TakeBytes(in, r.archivePath) && TakeBytes(in, r.newTail) &&
         TakeBytes(in, r.oldTail) && IsHostPath(r.archivePath) && r.oldSize >= r.offset &&
         r.oldSize - r.offset == r.oldTail.size();
}

}  // namespace

std::string EncodeJournal(const std::vector<const TailRewrite*>& rewrites) {
  std::string out(kMagic);
  for (const TailRewrite* rewrite : rewrites) {
    const TailRewrite& r = *rewrite;
    PutLe64(out, r.device);
    PutLe64(out, r.inode);
    PutLe64(out, r.offset);
    PutLe64(out, r.oldSize);
    for (const std::string* bytes : {&r.archivePath, &r.newTail, &r.oldTail}) {
      PutLe64(out, bytes->size());
      out += *bytes;
    }
  }
  PutLe32(out, Crc32(out));
  return out;
}

std::optional<std::vector<TailRewrite>> DecodeJournal(std::string_view bytes) {
  if (bytes.size() < kMagic.size() + 4 ||
      Le32(bytes, bytes.size() - 4) != Crc32(bytes.substr(0, bytes.size() - 4)))
    return std::nullopt;
  if (bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  std::string_view in = bytes.substr(kMagic.size(), bytes.size() - kMagic.size() - 4);
  std::vector<TailRewrite> rewrites;
  while (!in.empty()) {
    TailRewrite r;
    if (!TakeRewrite(in, r)) return std::nullopt;
    // One journal, one directory: its recovery must see every rewrite of it.
    if (!rewrites.empty() &&
        DirectoryOf(r.archivePath) != DirectoryOf(rewrites.front().archivePath))
      return std::nullopt;
    rewrites.push_back(std::move(r));
  }
  if (rewrites.empty()) return std::nullopt;
  return rewrites;
}

std::string WriteJournal(FileSystem& fs, const std::string& stateDir,
                         const std::vector<const TailRewrite*>& rewrites) {
  return WriteJournalFile(fs, stateDir, rewrites, false);
}

void ApplyTail(FileSystem& fs, const std::string& path, const TailRewrite& r, bool undo,
               bool sync) {
  auto out = fs.OpenWrite(path, WriteMode::Existing);
  FileStat st = out->Stat();
  if (st.kind != FileKind::Regular || st.links != 1 || st.device != DeviceNow(fs, path, r) ||
      st.inode != r.inode)
    Fail("cannot write the new archive", path, "it was replaced while it was being rewritten");
  out->WriteAt(r.offset, undo ? r.oldTail : r.newTail);
  out->Truncate(undo ? r.oldSize : r.offset + r.newTail.size());
  if (sync) out->Sync();
}

void RemoveJournal(FileSystem& fs, const std::string& journal) {
  try {
    fs.Remove(journal);
  } catch (const RunError&) {
    // A journal left behind is replayed by the next run, which writes the same bytes again.
  }
}

void RewriteTailInPlace(FileSystem& fs, const std::string& stateDir, const std::string& path,
                        const TailRewrite& rewrite) {
  std::string journal;
  AsStepOf("cannot record the rewrite of", path,
           [&] { journal = WriteJournalFile(fs, stateDir, {&rewrite}, true); });
  KillPoint("diz:journaled");
  try {
    AsStepOf("cannot write the new archive", path,
             [&] { ApplyTail(fs, path, rewrite, false, true); });
  } catch (const RunError&) {
    if (TryUndo(fs, path, rewrite)) RemoveJournal(fs, journal);
    throw;
  }
  RemoveJournal(fs, journal);
}

void ReplayJournals(FileSystem& fs, const std::string& stateDir, const std::string& hostDirectory) {
  if (stateDir.empty()) return;
  const std::string dir = Normalised(hostDirectory);
  std::optional<RunError> first;
  for (const std::string& name : fs.List(stateDir)) {
    if (!IsJournalName(name)) continue;
    try {
      ReplayJournal(fs, Join(stateDir, name), dir);
    } catch (const RunError& e) {
      if (!first) first = e;
    }
  }
  if (first) throw *first;
}

}  // namespace archive_internal
}  // namespace kovra
