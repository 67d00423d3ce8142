#include "run/recovery.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "platform/commands.h"
#include "platform/killpoint.h"
#include "platform/posix.h"
#include "run/descriptions.h"
#include "run/journal.h"
#include "run/listformat.h"
#include "run/listwriter.h"
#include "run/report.h"
#include "run/state.h"

namespace kovra {

namespace {

struct AreaFiles {
  std::string list, temp, stoppedNew, stoppedOld, backup;  // host paths
};

bool ResolveAreaFiles(Run& run, const SourceArea& a, AreaFiles& f) {
  DosFs& fs = run.platform.fs;
  return run.trap.Run([&] {
    f.list = fs.Resolve(a.listFile);
    f.temp = fs.Resolve(InDirectory(a.listDirectory, kTempListName));
    f.stoppedNew = fs.Resolve(InDirectory(a.listDirectory, kStoppedNewName));
    f.stoppedOld = fs.Resolve(InDirectory(a.listDirectory, kStoppedOldName));
    f.backup = fs.Resolve(InDirectory(a.listDirectory, kBackupListName));
  });
}

bool IsFile(FileSystem& host, const std::string& path) {
  return host.Kind(path) == FileKind::Regular;
}

// Bytes `from` to `to` of a file, never past its end whatever a journal says.
std::string ReadRange(FileSystem& host, const std::string& path, uint64_t from, uint64_t to) {
  to = std::min(to, host.Stat(path).size);
  return to > from ? host.ReadAt(path, from, static_cast<size_t>(to - from)) : std::string();
}

// The directories and lists of the configuration: a journal's step may touch nothing else.
struct BoardPlaces {
  std::unordered_set<std::string> sourceDirs, destDirs, lists;
};

BoardPlaces PlacesOf(Run& run) {
  BoardPlaces p;
  DosFs& fs = run.platform.fs;
  // The directory as the paths of its files name it (a directory ends with a backslash).
  auto dirOf = [&](const std::string& dos) { return posix::DirName(fs.Resolve(dos + "X")); };
  for (const SourceArea& a : run.sources) {
    if (a.refusal.empty()) p.sourceDirs.insert(dirOf(a.directory));
    p.lists.insert(fs.Resolve(a.listFile));
  }
  for (const DestArea& d : run.dests) {
    if (d.refusal.empty()) p.destDirs.insert(dirOf(d.directory));
    p.lists.insert(fs.Resolve(d.listFile));
  }
  return p;
}

bool InOneOf(const std::unordered_set<std::string>& dirs, const std::string& host) {
  return IsPlainFileName(posix::BaseName(host)) && dirs.count(posix::DirName(host)) != 0;
}

// Whether every path a step names lies where the board's configuration says such a step may
// act; what a journal names outside it is never done.
bool InsideBoard(const BoardPlaces& p, const Intent& i) {
  auto anyArea = [&](const std::string& host) {
    return InOneOf(p.sourceDirs, host) || InOneOf(p.destDirs, host);
  };
  if (i.action == Intent::Action::Skip || i.action == Intent::Action::Keep) return true;
  if (p.lists.count(i.append.listHost) == 0) return false;
  if (i.dizKind != ArchiveKind::None && !anyArea(i.dizHost)) return false;
  if (i.action == Intent::Action::Move)
    return InOneOf(p.sourceDirs, i.sourceHost) && anyArea(i.destHost);
  return true;
}

void NotInsideBoard(Run& run, const Intent& i) {
  run.View().Warning("a step of an interrupted run names a file outside the board's directories (" +
                     (i.sourceHost.empty() ? i.append.listHost : i.sourceHost) +
                     "); it is not done, and its entry goes back into its list");
}

// A move the killed run had begun: finished when the upload is one file under both names (or a
// complete copy, or only under its new name), taken back otherwise. Only the files the journal
// recorded are touched: an old name that now holds another file is left alone.
bool FinishMove(Run& run, const Intent& i, const JournalContents& j) {
  FileSystem& host = run.platform.fs.host();
  FileStat s = host.Stat(i.sourceHost);
  FileStat d = host.Stat(i.destHost);
  if (d.kind != FileKind::Regular) return false;
  bool sourceIsOurs = s.kind == FileKind::Regular && (i.source.Empty() || i.source.Is(s));
  if (s.kind != FileKind::Missing && !sourceIsOurs) return false;
  bool copy = sourceIsOurs && !s.SameFile(d) && s.size == i.sourceSize &&
              s.mtimeNs == i.sourceMtimeNs && d.size == s.size &&
              SameContents(host, i.sourceHost, i.destHost);
  bool ours = s.kind == FileKind::Missing || s.SameFile(d) || copy;
  if (!ours) return false;
  if (!run.trap.Run([&] { EnsureAppended(host, i.append); })) {
    // The area's list cannot take the entry: the upload goes back to where its entry is.
    run.trap.Run([&] {
      if (s.kind == FileKind::Missing)
        host.Rename(i.destHost, i.sourceHost, false);
      else
        host.Remove(i.destHost);
    });
    return false;
  }
  if (s.kind == FileKind::Regular && !j.IsDone(i.seq, DoneStep::SourceRemoved))
    run.trap.Run([&] { host.Remove(i.sourceHost); });
  if (!j.IsDone(i.seq, DoneStep::DizWritten))
    WriteDiz(run, i.dizKind, i.dizHost, i.dizText, posix::BaseName(i.dizHost), "", true);
  return true;
}

bool FinishIntent(Run& run, const BoardPlaces& places, const Intent& i, const JournalContents& j) {
  FileSystem& host = run.platform.fs.host();
  if (!InsideBoard(places, i)) {
    NotInsideBoard(run, i);
    return false;
  }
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
    WriteDiz(run, i.dizKind, i.dizHost, i.dizText, posix::BaseName(i.dizHost), "", false);
  return true;
}

// What of the temporary list is still to go back into the list after the journal's intents are
// finished: the entries that could not be finished, and everything from the first one that was
// never begun.
struct Remainder {
  std::vector<std::pair<uint64_t, uint64_t>> kept;
  uint64_t resume = 0;
};

std::unordered_set<std::string> NamesIn(FileSystem& host, const std::string& path) {
  std::unordered_set<std::string> names;
  if (!IsFile(host, path)) return names;
  ListReader reader(host.OpenRead(path));
  std::string line;
  while (reader.Next(line))
    if (!line.empty() && line[0] != ' ') names.insert(UpperAscii(FileNameOf(line)));
  return names;
}

// Of what follows a mark, the whole entries (every line with its line end, no NUL byte) that
// name no upload of `ours`: what a board program added meanwhile, not Kovra.
std::string ForeignEntries(std::string_view bytes, const std::unordered_set<std::string>& ours) {
  std::string out;
  bool keep = false;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) break;  // an unended last line is torn
    std::string_view line = bytes.substr(pos, lf + 1 - pos);
    std::string_view text = line.substr(0, line.find_first_of("\r\n"));
    bool whole = line.find('\0') == std::string_view::npos;
    if (IsContinuation(text)) {
      keep = keep && whole;
    } else {
      keep = whole && !text.empty() && !ours.count(UpperAscii(FileNameOf(text)));
    }
    if (keep) out += line;
    pos = lf + 1;
  }
  return out;
}

// The names of the entries that the journal's steps append.
std::unordered_set<std::string> NamesOfSteps(const JournalContents& j) {
  std::unordered_set<std::string> names;
  for (const Intent& i : j.intents)
    for (size_t pos = 0; pos < i.append.bytes.size();) {
      size_t end = i.append.bytes.find('\n', pos);
      end = end == std::string::npos ? i.append.bytes.size() : end + 1;
      std::string_view line(i.append.bytes.data() + pos, end - pos);
      std::string_view text = line.substr(0, line.find_first_of("\r\n"));
      if (!text.empty() && !IsContinuation(text)) names.insert(UpperAscii(FileNameOf(text)));
      pos = end;
    }
  return names;
}

// Every list the journal marked goes back to its length at the mark, when it is still that file
// and longer: what follows was written by the steps since, and those whose records survived are
// written again; the rest of Kovra's (bytes of appends whose records a cut lost, whole, torn or
// zeros) is what nothing accounts for. Whole entries that name none of `ours` (the uploads the
// area's left-over list and the steps hold) are a board program's and stay. Only lists of the
// board's configuration are touched.
void CutBackToMarks(Run& run, const BoardPlaces& places, const JournalContents& j,
                    const std::unordered_set<std::string>& ours) {
  FileSystem& host = run.platform.fs.host();
  std::map<std::string, const ListMark*> last;
  for (const ListMark& m : j.marks) last[m.listHost] = &m;
  for (const auto& at : last) {
    const ListMark& m = *at.second;
    if (!places.lists.count(m.listHost)) continue;
    run.trap.Run([&] {
      FileStat st = host.Stat(m.listHost);
      if (st.kind != FileKind::Regular || st.size <= m.length) return;
      if (!m.id.Empty() && !m.id.Is(st)) return;
      std::string foreign = ForeignEntries(ReadRange(host, m.listHost, m.length, st.size), ours);
      auto out = host.OpenWrite(m.listHost, WriteMode::Existing);
      out->Truncate(m.length);
      if (!foreign.empty()) out->WriteAt(m.length, foreign);
    });
  }
}

Remainder FinishIntents(Run& run, const JournalContents& j, uint64_t tempSize,
                        std::unordered_set<std::string> ours) {
  Remainder r;
  BoardPlaces places = PlacesOf(run);
  ours.merge(NamesOfSteps(j));
  CutBackToMarks(run, places, j, ours);
  // An intent recorded again for the same step replaces the earlier record.
  std::map<uint64_t, const Intent*> bySeq;
  for (const Intent& i : j.intents) bySeq[i.seq] = &i;
  std::map<uint64_t, std::pair<uint64_t, bool>> entries;  // start -> end, finished
  for (const auto& [seq, i] : bySeq) {
    bool finished = FinishIntent(run, places, *i, j);
    if (i->tempEnd > tempSize) continue;  // not a range of this list: nothing of it is kept
    auto& entry = entries[i->tempStart];
    entry.first = i->tempEnd;
    entry.second = entry.second || finished;
  }
  // The run handled the entries in their order: the last one it began decides where to go on.
  // Entries before the header's point are ones carried over from an earlier batch.
  r.resume = std::min(j.resume, tempSize);
  if (!entries.empty() && entries.rbegin()->first >= r.resume) {
    const auto& [start, last] = *entries.rbegin();
    r.resume = last.second ? last.first : start;
  }
  for (const auto& [start, entry] : entries)
    if (!entry.second && start < r.resume) r.kept.emplace_back(start, entry.first);
  return r;
}

// Whole entries of a list whose names `listed` does not hold.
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

std::string WithoutEndMark(std::string bytes) {
  if (!bytes.empty() && bytes.back() == kEndOfFileMark) bytes.pop_back();
  return bytes;
}

// The bytes of the left-over list at `path` that are still to go back into the list. Entries the
// journal does not account for may have been written back already when its last records were
// lost: an entry whose name one of the `listed` lists already holds is not put back twice.
std::string RemainderOf(Run& run, const std::string& path, const JournalContents& j,
                        const std::vector<std::string>& listed) {
  FileSystem& host = run.platform.fs.host();
  uint64_t size = host.Stat(path).size;
  Remainder r = FinishIntents(run, j, size, NamesIn(host, path));
  std::string bytes;
  for (const auto& [from, to] : r.kept) bytes += ReadRange(host, path, from, to);
  std::unordered_set<std::string> names;
  for (const std::string& list : listed) names.merge(NamesIn(host, list));
  return bytes + UnlistedEntries(WithoutEndMark(ReadRange(host, path, r.resume, size)), names);
}

// The area's list and every list the journal's steps wrote to, on the disk with their names:
// what the recovery finished must be durable before a record says so, and before what it was
// taken from goes.
bool ListsDurable(Run& run, const AreaFiles& f, const JournalContents& j) {
  FileSystem& host = run.platform.fs.host();
  std::set<std::string> lists{f.list};
  std::set<std::string> dirs;
  for (const Intent& i : j.intents) {
    if (!i.append.listHost.empty()) lists.insert(i.append.listHost);
    // The old and new names of the moves it finished.
    if (i.action == Intent::Action::Move) {
      dirs.insert(posix::DirName(i.sourceHost));
      dirs.insert(posix::DirName(i.destHost));
    }
  }
  // The lists cut back to their marks: the cut must hold once the entries it took are merged.
  if (!j.marks.empty()) {
    BoardPlaces places = PlacesOf(run);
    for (const ListMark& m : j.marks)
      if (m.length != kReleasedMark && places.lists.count(m.listHost)) lists.insert(m.listHost);
  }
  for (const std::string& list : lists) dirs.insert(posix::DirName(list));
  return run.trap.Run([&] {
    std::vector<std::string> files, directories;
    for (const std::string& list : lists)
      if (IsFile(host, list)) files.push_back(list);
    for (const std::string& dir : dirs)
      if (host.Kind(dir) == FileKind::Directory) directories.push_back(dir);
    if (!files.empty() || !directories.empty()) host.SyncTogether(files, directories);
  });
}

// Puts `bytes` at the end of the area's list as one recorded step, so that a kill in the middle
// is finished by the next run instead of leaving a torn entry. The step goes after the journal's
// records, never in place of them: until it is durable, the journal still tells the whole story.
bool MergeIntoList(Run& run, int k, const AreaFiles& f, const JournalContents& j, uint64_t size,
                   const std::string& bytes) {
  FileSystem& host = run.platform.fs.host();
  if (bytes.empty()) return true;
  Intent merge;
  merge.action = Intent::Action::Merge;
  for (const Intent& i : j.intents) merge.seq = std::max(merge.seq, i.seq);
  ++merge.seq;
  merge.tempStart = 0;
  merge.tempEnd = size;
  bool rolledBack = true;
  const std::string& journal = run.Source(k).journalHost;
  if (!ListsDurable(run, f, j)) return false;
  bool merged = run.trap.Run([&] {
    merge.append = PlanAppend(host, f.list, bytes);
    AreaJournal going(host, journal, j, AreaJournal::Start::GoingOn);
    // The area is marked as recovered with the merge: a cut after the left-over list is gone
    // but before the journal is at rest must not leave a journal that knows neither.
    JournalContents recovered = j;
    recovered.uncertain = true;
    going.SetFiles(recovered);
    going.Record(merge);
    going.Sync();
    ApplyAppend(host, merge.append, rolledBack);
  });
  if (merged) KillPoint("recover:merged");
  return merged;
}

void RemoveIfThere(Run& run, const std::string& path) {
  FileSystem& host = run.platform.fs.host();
  if (host.Kind(path) != FileKind::Missing) run.trap.Run([&] { host.Remove(path); });
}

// The area's journal at rest after a recovery: nothing left over, what it knew of the backup
// kept, and the area marked as one whose last sort may have lost steps.
void RestAreaState(Run& run, int k, const JournalContents& j) {
  const SourceArea& a = run.Source(k);
  JournalContents rest = FreshAreaState(run, k, j);
  rest.uncertain = true;
  run.trap.Run([&] {
    // The list's renames and removals are on the disk before the journal forgets them.
    run.platform.fs.host().SyncDirectory(posix::DirName(run.platform.fs.Resolve(a.listFile)));
    AreaJournal at(run.platform.fs.host(), a.journalHost, rest);
    at.Sync();
  });
}

bool EndsInMerge(const JournalContents& j) {
  return !j.intents.empty() && j.intents.back().action == Intent::Action::Merge;
}

// A temporary list left by a killed or aborted run of this area.
void RecoverTempList(Run& run, int k, const AreaFiles& f, const JournalContents& j) {
  SourceArea& a = run.Source(k);
  FileSystem& host = run.platform.fs.host();
  FileStat temp = host.Stat(f.temp);
  a.recovered = true;
  bool merged;
  if (EndsInMerge(j)) {
    merged = FinishIntent(run, PlacesOf(run), j.intents.back(), j);
  } else if (!IsFile(host, f.list) && j.intents.empty() && j.resume == 0) {
    // Nothing of it was handled: it is the list again, in one step.
    if (run.trap.Run([&] { host.Rename(f.temp, f.list, false); })) {
      RestAreaState(run, k, j);
      Notice(run, "Recovered " + InDirectory(a.listDirectory, kTempListName) + " as " + a.listFile);
    }
    return;
  } else {
    std::string bytes;
    if (!run.trap.Run([&] { bytes = RemainderOf(run, f.temp, j, {f.list}); })) return;
    merged = MergeIntoList(run, k, f, j, temp.size, bytes);
  }
  if (!merged || !ListsDurable(run, f, j)) return;
  RemoveIfThere(run, f.temp);
  RestAreaState(run, k, j);
  Notice(run, "Recovered " + InDirectory(a.listDirectory, kTempListName) + " into " + a.listFile);
}

// The files of an operator's stop: the entries written back before it and the list as it was
// when the area began. Both go back into the list.
void RecoverStopFiles(Run& run, int k, const AreaFiles& f, const JournalContents& j) {
  SourceArea& a = run.Source(k);
  FileSystem& host = run.platform.fs.host();
  FileStat old = host.Stat(f.stoppedOld);
  FileStat fresh = host.Stat(f.stoppedNew);
  bool oldIsOurs = j.stoppedOld.Is(old);
  bool newIsOurs = j.stoppedNew.Is(fresh);
  a.recovered = true;
  bool merged;
  if (EndsInMerge(j)) {
    merged = FinishIntent(run, PlacesOf(run), j.intents.back(), j);
  } else {
    std::string bytes;
    bool read = run.trap.Run([&] {
      if (newIsOurs) bytes = WithoutEndMark(ReadRange(host, f.stoppedNew, 0, fresh.size));
      if (!bytes.empty() && bytes.back() != '\n') bytes += "\r\n";
      if (oldIsOurs) {
        std::vector<std::string> listed{f.list};
        if (newIsOurs) listed.push_back(f.stoppedNew);
        bytes += RemainderOf(run, f.stoppedOld, j, listed);
      }
    });
    merged = read && MergeIntoList(run, k, f, j, oldIsOurs ? old.size : 0, bytes);
  }
  if (!merged || !ListsDurable(run, f, j)) return;
  if (newIsOurs) RemoveIfThere(run, f.stoppedNew);
  JournalContents rest = FreshAreaState(run, k, j);
  if (oldIsOurs && run.trap.Run([&] { host.Rename(f.stoppedOld, f.backup, true); }))
    rest.backup = j.stoppedOld;
  run.trap.Run([&] {
    host.SyncDirectory(posix::DirName(run.platform.fs.Resolve(a.listFile)));
    AreaJournal at(host, a.journalHost, rest);
    at.Sync();
  });
  Notice(run, "Merged " + InDirectory(a.listDirectory, "STOPPED.NEW") + " and " +
                  InDirectory(a.listDirectory, "STOPPED.OLD") + " back into " + a.listFile);
}

// A file at one of the area's working names that no journal of this board says Kovra made: an
// upload, or something planted. It is never obeyed, never merged and never removed.
void NotOurs(Run& run, const SourceArea& a, std::string_view name, const std::string& host) {
  std::string key = UpperAscii(host);
  if (!run.foreignFiles.insert(key).second) return;
  run.View().Warning(InDirectory(a.listDirectory, name) + " (" + host +
                     ") was not made by Kovra; it is left as it is");
}

}  // namespace

void RecoverArea(Run& run, int k) {
  SourceArea& a = run.Source(k);
  if (a.journalHost.empty() || !run.recovering.insert(k).second) return;
  FileSystem& host = run.platform.fs.host();
  AreaFiles f;
  if (!ResolveAreaFiles(run, a, f)) return;
  std::optional<JournalContents> j;
  FileStat temp, stopNew, stopOld;
  int tempOwner = 0, newOwner = 0, oldOwner = 0;
  if (!run.trap.Run([&] {
        j = ReadAreaState(run, k);
        if (j && j->uncertain) a.recovered = true;
        temp = host.Stat(f.temp);
        stopNew = host.Stat(f.stoppedNew);
        stopOld = host.Stat(f.stoppedOld);
        tempOwner = AreaThatMade(run, temp);
        newOwner = AreaThatMade(run, stopNew);
        oldOwner = AreaThatMade(run, stopOld);
      }))
    return;
  // A left-over list that another area's journal claims is that area's: it goes first. One that
  // no journal claims is not Kovra's.
  auto mine = [&](const FileStat& st, int owner, const std::string& path, std::string_view name) {
    if (st.kind == FileKind::Missing) return false;
    if (owner == k) return true;
    if (owner != 0) {
      RecoverArea(run, owner);
    } else {
      NotOurs(run, a, name, path);
    }
    return false;
  };
  if (mine(temp, tempOwner, f.temp, kTempListName) && j && j->temp.Is(temp)) {
    RecoverTempList(run, k, f, *j);
    if (IsFile(host, f.temp)) return;
    if (!run.trap.Run([&] {
          j = ReadAreaState(run, k);
          stopNew = host.Stat(f.stoppedNew);
          stopOld = host.Stat(f.stoppedOld);
        }))
      return;
  }
  bool newIsOurs =
      mine(stopNew, newOwner, f.stoppedNew, kStoppedNewName) && j && j->stoppedNew.Is(stopNew);
  bool oldIsOurs =
      mine(stopOld, oldOwner, f.stoppedOld, kStoppedOldName) && j && j->stoppedOld.Is(stopOld);
  if (newIsOurs || oldIsOurs) {
    RecoverStopFiles(run, k, f, *j);
    return;
  }
  // A journal at rest can still hold the moves whose old names could not be removed.
  if (j && j->temp.Empty() && !j->intents.empty()) {
    run.trap.Run([&] { FinishIntents(run, *j, 0, {}); });
    if (ListsDurable(run, f, *j)) RestAreaState(run, k, *j);
  }
}

}  // namespace kovra
