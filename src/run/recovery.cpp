#include "run/recovery.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "platform/commands.h"
#include "platform/killpoint.h"
#include "platform/posix.h"
#include "run/driver.h"
#include "run/journal.h"
#include "run/listwriter.h"
#include "run/scan.h"

namespace kovra {

namespace {

struct AreaFiles {
  std::string list, temp, stoppedNew, stoppedOld, journal, backup;  // host paths
};

bool ResolveAreaFiles(Run& run, const SourceArea& a, AreaFiles& f) {
  DosFs& fs = run.platform.fs;
  return run.trap.Run([&] {
    f.list = fs.Resolve(a.listFile);
    f.temp = fs.Resolve(InDirectory(a.listDirectory, kTempListName));
    f.stoppedNew = fs.Resolve(InDirectory(a.listDirectory, kStoppedNewName));
    f.stoppedOld = fs.Resolve(InDirectory(a.listDirectory, kStoppedOldName));
    f.journal = fs.Resolve(InDirectory(a.listDirectory, kJournalName));
    f.backup = fs.Resolve(InDirectory(a.listDirectory, kBackupListName));
  });
}

bool IsFile(FileSystem& host, const std::string& path) {
  return host.Kind(path) == FileKind::Regular;
}

std::string ReadRange(FileSystem& host, const std::string& path, uint64_t from, uint64_t to) {
  return to > from ? host.ReadAt(path, from, static_cast<size_t>(to - from)) : std::string();
}

// A move the killed run had begun: finished when the upload is one file under both names (or a
// complete copy, or only under its new name), taken back otherwise.
bool FinishMove(Run& run, const Intent& i, const JournalContents& j) {
  FileSystem& host = run.platform.fs.host();
  FileStat s = host.Stat(i.sourceHost);
  FileStat d = host.Stat(i.destHost);
  if (d.kind != FileKind::Regular) return false;
  bool copy = s.kind == FileKind::Regular && !s.SameFile(d) && s.size == i.sourceSize &&
              s.mtimeNs == i.sourceMtimeNs && d.size == s.size &&
              SameContents(host, i.sourceHost, i.destHost);
  bool ours = s.kind == FileKind::Missing || s.SameFile(d) || copy;
  if (!ours) return false;
  if (!run.trap.Run([&] { EnsureAppended(host, i.append); })) {
    // The area's list cannot take the entry: the upload goes back to where its entry is.
    run.trap.Run([&] {
      if (s.kind == FileKind::Missing)
        posix::RenameNoReplace(i.destHost, i.sourceHost);
      else
        host.Remove(i.destHost);
    });
    return false;
  }
  if (s.kind == FileKind::Regular && !j.IsDone(i.seq, DoneStep::SourceRemoved))
    run.trap.Run([&] { host.Remove(i.sourceHost); });
  if (!j.IsDone(i.seq, DoneStep::DizWritten))
    WriteDiz(run, i.dizKind, i.dizHost, i.dizText, posix::BaseName(i.dizHost), true);
  return true;
}

bool FinishIntent(Run& run, const Intent& i, const JournalContents& j) {
  FileSystem& host = run.platform.fs.host();
  switch (i.action) {
    case Intent::Action::Skip:
      return true;
    case Intent::Action::Keep:
      return false;
    case Intent::Action::Move:
      return FinishMove(run, i, j);
    case Intent::Action::WriteBack:
    case Intent::Action::Retain:
    case Intent::Action::Merge:
      break;
  }
  if (!run.trap.Run([&] { EnsureAppended(host, i.append); })) return false;
  if (!j.IsDone(i.seq, DoneStep::DizWritten))
    WriteDiz(run, i.dizKind, i.dizHost, i.dizText, posix::BaseName(i.dizHost), false);
  return true;
}

// What of the temporary list is still to go back into the list after the journal's intents are
// finished: the entries that could not be finished, and everything from the first one that was
// never begun.
struct Remainder {
  std::vector<std::pair<uint64_t, uint64_t>> kept;
  uint64_t resume = 0;
};

Remainder FinishIntents(Run& run, const JournalContents& j) {
  Remainder r;
  // An intent recorded again for the same step replaces the earlier record.
  std::map<uint64_t, const Intent*> bySeq;
  for (const Intent& i : j.intents) bySeq[i.seq] = &i;
  std::map<uint64_t, std::pair<uint64_t, bool>> entries;  // start -> end, finished
  for (const auto& [seq, i] : bySeq) {
    bool finished = FinishIntent(run, *i, j);
    auto& entry = entries[i->tempStart];
    entry.first = i->tempEnd;
    entry.second = entry.second || finished;
  }
  // The run handled the entries in their order: the last one it began decides where to go on.
  // Entries before the header's point are ones carried over from an earlier batch.
  r.resume = j.resume;
  if (!entries.empty() && entries.rbegin()->first >= j.resume) {
    const auto& [start, last] = *entries.rbegin();
    r.resume = last.second ? last.first : start;
  }
  for (const auto& [start, entry] : entries)
    if (!entry.second && start < r.resume) r.kept.emplace_back(start, entry.first);
  return r;
}

// Whole entries of a list whose names the other lists do not hold (the way back when there is no
// journal to tell how far the run got).
std::string UnlistedEntries(const std::string& bytes,
                            const std::unordered_set<std::string>& listed) {
  std::string out;
  bool keep = false;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    end = end == std::string::npos ? bytes.size() : end + 1;
    std::string_view line(bytes.data() + pos, end - pos);
    std::string_view text = line.substr(0, line.find_first_of("\r\n"));
    bool continuation = text.size() >= 2 && text.substr(0, 2) == "  ";
    if (!continuation) keep = text.empty() || !listed.count(UpperAscii(FileNameOf(text)));
    if (keep && !(end == bytes.size() && text == std::string(1, kEndOfFileMark))) out += line;
    pos = end;
  }
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  return out;
}

std::unordered_set<std::string> NamesIn(FileSystem& host, const std::string& path) {
  std::unordered_set<std::string> names;
  if (!IsFile(host, path)) return names;
  ListReader reader(host.OpenRead(path));
  std::string line;
  while (reader.Next(line))
    if (!line.empty() && line[0] != ' ') names.insert(UpperAscii(FileNameOf(line)));
  return names;
}

std::string WithoutEndMark(std::string bytes) {
  if (!bytes.empty() && bytes.back() == kEndOfFileMark) bytes.pop_back();
  return bytes;
}

// The bytes of `path` that are still to go back into the list: by the journal when it belongs to
// this file, otherwise every entry whose name no list in `listed` holds.
std::string RemainderOf(Run& run, const std::string& path, const JournalContents* j,
                        const std::vector<std::string>& listed) {
  FileSystem& host = run.platform.fs.host();
  uint64_t size = host.Stat(path).size;
  if (j != nullptr) {
    Remainder r = FinishIntents(run, *j);
    std::string bytes;
    for (const auto& [from, to] : r.kept) bytes += ReadRange(host, path, from, to);
    return bytes + WithoutEndMark(ReadRange(host, path, r.resume, size));
  }
  std::unordered_set<std::string> names;
  for (const std::string& list : listed) names.merge(NamesIn(host, list));
  return UnlistedEntries(ReadRange(host, path, 0, size), names);
}

// The lists that an entry of the area may have gone to while its file stayed: its own, and those
// of the areas that keep their files in the upload directory itself.
std::vector<std::string> ListsOf(Run& run, const SourceArea& a, const AreaFiles& f,
                                 const std::string& also = "") {
  std::vector<std::string> lists{f.list};
  if (!also.empty()) lists.push_back(also);
  for (const DestArea& d : run.dests)
    if (d.directory == a.directory) lists.push_back(run.platform.fs.Resolve(d.listFile));
  return lists;
}

const JournalContents* Matching(const std::optional<JournalContents>& j, const FileStat& file) {
  if (!j || file.kind != FileKind::Regular || j->tempDevice != file.device ||
      j->tempInode != file.inode)
    return nullptr;
  return &*j;
}

// Puts `bytes` at the end of the area's list as one recorded step, so that a kill in the middle
// is finished by the next run instead of leaving a torn entry.
bool MergeIntoList(Run& run, const AreaFiles& f, const FileStat& identity, uint64_t from,
                   uint64_t to, const std::string& bytes) {
  FileSystem& host = run.platform.fs.host();
  if (bytes.empty()) return true;
  Intent merge;
  merge.action = Intent::Action::Merge;
  merge.seq = 1;
  merge.tempStart = from;
  merge.tempEnd = to;
  bool rolledBack = true;
  bool merged = run.trap.Run([&] {
    merge.append = PlanAppend(host, f.list, bytes);
    AreaJournal journal(host, f.journal, identity);
    journal.Record(merge);
    ApplyAppend(host, merge.append, rolledBack);
  });
  if (merged) KillPoint("recover:merged");
  return merged;
}

void RemoveIfThere(Run& run, const std::string& path) {
  FileSystem& host = run.platform.fs.host();
  if (host.Kind(path) != FileKind::Missing) run.trap.Run([&] { host.Remove(path); });
}

// A temporary list left by a killed or aborted run.
void RecoverTempList(Run& run, const SourceArea& a, const AreaFiles& f,
                     const std::optional<JournalContents>& j) {
  FileSystem& host = run.platform.fs.host();
  FileStat temp = host.Stat(f.temp);
  const JournalContents* mine = Matching(j, temp);
  bool merged = mine != nullptr && !mine->intents.empty() &&
                mine->intents.back().action == Intent::Action::Merge;
  if (merged) {
    merged = FinishIntent(run, mine->intents.back(), *mine);
  } else if (mine == nullptr && !IsFile(host, f.list)) {
    // Nothing of it was handled for good: it is the list again, in one step.
    if (run.trap.Run([&] { host.Rename(f.temp, f.list, false); })) {
      RemoveIfThere(run, f.journal);
      Notice(run, "Recovered " + InDirectory(a.listDirectory, kTempListName) + " as " + a.listFile);
    }
    return;
  } else {
    std::string bytes;
    if (!run.trap.Run([&] { bytes = RemainderOf(run, f.temp, mine, ListsOf(run, a, f)); })) return;
    merged = MergeIntoList(run, f, temp, 0, temp.size, bytes);
  }
  if (!merged) return;
  RemoveIfThere(run, f.temp);
  RemoveIfThere(run, f.journal);
  Notice(run, "Recovered " + InDirectory(a.listDirectory, kTempListName) + " into " + a.listFile);
}

// The files of an operator's stop: the entries written back before it and the list as it was
// when the area began. Both go back into the list.
void RecoverStopFiles(Run& run, const SourceArea& a, const AreaFiles& f,
                      const std::optional<JournalContents>& j) {
  FileSystem& host = run.platform.fs.host();
  FileStat old = host.Stat(f.stoppedOld);
  FileStat identity = old.kind == FileKind::Regular ? old : host.Stat(f.stoppedNew);
  const JournalContents* mine = Matching(j, identity);
  bool merged;
  if (mine != nullptr && !mine->intents.empty() &&
      mine->intents.back().action == Intent::Action::Merge) {
    merged = FinishIntent(run, mine->intents.back(), *mine);
  } else {
    std::string bytes;
    bool read = run.trap.Run([&] {
      if (IsFile(host, f.stoppedNew))
        bytes = WithoutEndMark(ReadRange(host, f.stoppedNew, 0, host.Stat(f.stoppedNew).size));
      if (!bytes.empty() && bytes.back() != '\n') bytes += "\r\n";
      if (old.kind == FileKind::Regular)
        bytes += RemainderOf(run, f.stoppedOld, mine, ListsOf(run, a, f, f.stoppedNew));
    });
    merged = read && MergeIntoList(run, f, identity, 0, identity.size, bytes);
  }
  if (!merged) return;
  RemoveIfThere(run, f.stoppedNew);
  if (old.kind == FileKind::Regular)
    run.trap.Run([&] { host.Rename(f.stoppedOld, f.backup, true); });
  RemoveIfThere(run, f.journal);
  Notice(run, "Merged " + InDirectory(a.listDirectory, "STOPPED.NEW") + " and " +
                  InDirectory(a.listDirectory, "STOPPED.OLD") + " back into " + a.listFile);
}

}  // namespace

namespace {

// The remainder of a left-over list as the recovery would take it, supposing that every step the
// journal names can be finished.
std::string PlannedRemainder(FileSystem& host, const std::string& path,
                             const std::optional<JournalContents>& j,
                             const std::vector<std::string>& listed) {
  FileStat st = host.Stat(path);
  if (const JournalContents* mine = Matching(j, st)) {
    uint64_t resume = mine->intents.empty() ? mine->resume : mine->intents.back().tempEnd;
    if (!mine->intents.empty() && mine->intents.back().action == Intent::Action::Merge) return "";
    return WithoutEndMark(ReadRange(host, path, resume, st.size));
  }
  std::unordered_set<std::string> names;
  for (const std::string& list : listed) names.merge(NamesIn(host, list));
  return UnlistedEntries(ReadRange(host, path, 0, st.size), names);
}

}  // namespace

std::string PlannedRecovery(Run& run, int k) {
  const SourceArea& a = run.sources[static_cast<size_t>(k - 1)];
  FileSystem& host = run.platform.fs.host();
  AreaFiles f;
  std::string bytes;
  if (!ResolveAreaFiles(run, a, f)) return bytes;
  run.trap.Run([&] {
    std::optional<JournalContents> j = ReadJournal(host, f.journal);
    std::string found;
    if (IsFile(host, f.temp)) {
      found = PlannedRemainder(host, f.temp, j, {f.list});
      Notice(run, InDirectory(a.listDirectory, kTempListName) +
                      ", left by an interrupted run, goes back into " + a.listFile + " first");
    }
    std::string stopped;
    if (IsFile(host, f.stoppedNew))
      stopped = WithoutEndMark(ReadRange(host, f.stoppedNew, 0, host.Stat(f.stoppedNew).size));
    if (!stopped.empty() && stopped.back() != '\n') stopped += "\r\n";
    if (IsFile(host, f.stoppedOld))
      stopped += PlannedRemainder(host, f.stoppedOld, j, {f.list, f.stoppedNew});
    if (IsFile(host, f.stoppedNew) || IsFile(host, f.stoppedOld))
      Notice(run, "STOPPED.NEW and STOPPED.OLD in " + a.listDirectory + " go back into " +
                      a.listFile + " first");
    bytes = found + stopped;
  });
  return bytes;
}

void RecoverArea(Run& run, int k) {
  const SourceArea& a = run.sources[static_cast<size_t>(k - 1)];
  FileSystem& host = run.platform.fs.host();
  AreaFiles f;
  if (!ResolveAreaFiles(run, a, f)) return;
  std::optional<JournalContents> j;
  if (!run.trap.Run([&] { j = ReadJournal(host, f.journal); })) return;
  if (IsFile(host, f.temp)) RecoverTempList(run, a, f, j);
  if (IsFile(host, f.temp)) return;
  if (!run.trap.Run([&] { j = ReadJournal(host, f.journal); })) return;
  if (IsFile(host, f.stoppedNew) || IsFile(host, f.stoppedOld)) RecoverStopFiles(run, a, f, j);
  if (IsFile(host, f.temp) || IsFile(host, f.stoppedOld) || IsFile(host, f.stoppedNew)) return;
  // A journal beside no left-over list holds the moves whose old names could not be removed.
  if (!run.trap.Run([&] { j = ReadJournal(host, f.journal); })) return;
  if (j) FinishIntents(run, *j);
  RemoveIfThere(run, f.journal);
}

}  // namespace kovra
