#include "archive/archive_journal.h"

#include <algorithm>
#include <atomic>

#include "archive/archive_common.h"
#include "platform/bytecodec.h"
#include "platform/killpoint.h"
#include "platform/posix.h"

namespace kovra {

namespace {

// Not the temporary files' pattern, so the cleanup of a killed run's temporaries keeps them.
constexpr std::string_view kJournalPrefix = ".kovra-redo-";
constexpr std::string_view kJournalSuffix = ".jnl";
// A journal holds the rewrites of one or more archives of one directory, each with the archive's
// host path and identity, in the records of the area journals: a head with the version and the
// count of rewrites, then one record for each. (The forms kept beside the archives, older still,
// are never read.)
constexpr char kHeadType = 'R';
constexpr char kRewriteType = 'T';
constexpr uint32_t kVersion = 4;
// The layout before, still replayed after an update: this magic, the rewrites' fields with sizes
// of 64 bits, and a CRC-32 of all that at the end.
constexpr std::string_view kOldMagic = "KOVRA REDO 3\n";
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
    std::string name = std::string(kJournalPrefix) + std::to_string(posix::ProcessId()) + "-" +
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

bool IsHostPath(const std::string& path) {
  return !path.empty() && path.back() != '/' && path.find('\0') == std::string::npos;
}

bool Sound(const TailRewrite& r) {
  return IsHostPath(r.archivePath) && r.oldSize >= r.offset &&
         r.oldSize - r.offset == r.oldTail.size();
}

TailRewrite TakeNumbers(FieldReader& f) {
  TailRewrite r;
  r.device = f.U64();
  r.inode = f.U64();
  r.offset = f.U64();
  r.oldSize = f.U64();
  return r;
}

std::optional<TailRewrite> DecodeRewrite(std::string_view payload) {
  FieldReader f(payload);
  TailRewrite r = TakeNumbers(f);
  r.archivePath = f.String();
  r.newTail = f.String();
  r.oldTail = f.String();
  if (!f.Complete() || !Sound(r)) return std::nullopt;
  return r;
}

// The journal's rewrites when it is whole: its head, exactly as many rewrites as the head counts,
// and nothing after them. A journal cut between two records is as torn as one cut inside one.
std::optional<std::vector<TailRewrite>> DecodeRecords(std::string_view bytes) {
  size_t pos = 0;
  FramedRecord record;
  if (!NextRecord(bytes, pos, record) || record.type != kHeadType) return std::nullopt;
  FieldReader head(record.payload);
  const uint32_t version = head.U32();
  const uint32_t count = head.U32();
  if (!head.Complete() || version != kVersion) return std::nullopt;
  std::vector<TailRewrite> rewrites;
  while (NextRecord(bytes, pos, record)) {
    if (record.type != kRewriteType) return std::nullopt;
    std::optional<TailRewrite> r = DecodeRewrite(record.payload);
    if (!r) return std::nullopt;
    rewrites.push_back(std::move(*r));
  }
  if (pos != bytes.size() || rewrites.size() != count) return std::nullopt;
  return rewrites;
}

std::optional<std::vector<TailRewrite>> DecodeOldLayout(std::string_view bytes) {
  if (bytes.size() < kOldMagic.size() + 4 ||
      Le32(bytes, bytes.size() - 4) != Crc32(bytes.substr(0, bytes.size() - 4)))
    return std::nullopt;
  FieldReader f(bytes.substr(kOldMagic.size(), bytes.size() - kOldMagic.size() - 4));
  std::vector<TailRewrite> rewrites;
  while (!f.Complete()) {
    TailRewrite r = TakeNumbers(f);
    r.archivePath = f.Bytes(f.U64());
    r.newTail = f.Bytes(f.U64());
    r.oldTail = f.Bytes(f.U64());
    if (!f.ok() || !Sound(r)) return std::nullopt;
    rewrites.push_back(std::move(r));
  }
  return rewrites;
}

}  // namespace

std::string EncodeJournal(const std::vector<const TailRewrite*>& rewrites) {
  size_t size = kRecordOverhead + 8;
  for (const TailRewrite* r : rewrites)
    size += kRecordOverhead + 4 * 8 + 3 * 4 + r->archivePath.size() + r->newTail.size() +
            r->oldTail.size();
  std::string out;
  out.reserve(size);
  std::string head;
  PutLe32(head, kVersion);
  PutLe32(head, static_cast<uint32_t>(rewrites.size()));
  out += FrameRecord(kHeadType, head);
  for (const TailRewrite* rewrite : rewrites) {
    const TailRewrite& r = *rewrite;
    size_t begun = BeginRecord(out, kRewriteType);
    PutLe64(out, r.device);
    PutLe64(out, r.inode);
    PutLe64(out, r.offset);
    PutLe64(out, r.oldSize);
    PutString(out, r.archivePath);
    PutString(out, r.newTail);
    PutString(out, r.oldTail);
    EndRecord(out, begun);
  }
  return out;
}

std::optional<std::vector<TailRewrite>> DecodeJournal(std::string_view bytes) {
  std::optional<std::vector<TailRewrite>> rewrites = bytes.substr(0, kOldMagic.size()) == kOldMagic
                                                         ? DecodeOldLayout(bytes)
                                                         : DecodeRecords(bytes);
  if (!rewrites || rewrites->empty()) return std::nullopt;
  // One journal, one directory: its recovery must see every rewrite of it.
  for (const TailRewrite& r : *rewrites)
    if (DirectoryOf(r.archivePath) != DirectoryOf(rewrites->front().archivePath))
      return std::nullopt;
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
  // The recorded device, as the rewrite was made ready, needs no look at the directory.
  if (st.kind != FileKind::Regular || st.links != 1 || st.inode != r.inode ||
      (st.device != r.device && st.device != DeviceNow(fs, path, r)))
    Fail("cannot write the new archive", path, "it was replaced while it was being rewritten");
  if (!undo && r.mtimeNs != 0 && (st.size != r.oldSize || st.mtimeNs != r.mtimeNs))
    throw TailRefused("cannot write the new archive", path,
                      "it changed while it was being rewritten");
  const std::string& tail = undo ? r.oldTail : r.newTail;
  out->WriteAt(r.offset, tail);
  // A file no longer than the tail's end has that length once the tail is written.
  if (st.size > r.offset + tail.size()) out->Truncate(r.offset + tail.size());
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
  bool refused = false;
  try {
    AsStepOf("cannot write the new archive", path, [&] {
      try {
        ApplyTail(fs, path, rewrite, false, true);
      } catch (const TailRefused&) {
        refused = true;
        throw;
      }
    });
  } catch (const RunError&) {
    // An archive refused before anything was written has nothing to undo.
    if (refused || TryUndo(fs, path, rewrite)) RemoveJournal(fs, journal);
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
