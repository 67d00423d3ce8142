#include "archive/archive_staged.h"

#include <map>
#include <set>
#include <utility>

#include "archive/archive_common.h"
#include "platform/killpoint.h"
#include "platform/posix.h"

namespace kovra::archive_internal {

namespace {

const std::string kRecordAction = "cannot record the rewrite of";
const std::string kWriteAction = "cannot write the new archive";

// What one flush is for: the file and the directory it makes durable (either may be none), and
// the rewrites that wait on it. The names are the commit's own, which outlive the flush.
struct FlushUnit {
  const std::string* file = nullptr;
  const std::string* directory = nullptr;
  std::vector<size_t> rewrites;
};

// The failures of a commit's rewrites or flushes, by index: there are few, and a batch has
// thousands of rewrites.
using Failures = std::map<size_t, RunError>;

// Flushes every unit at once; when that fails, each file and directory on its own, so that only
// the units holding what failed fail. On its own a file is flushed through a descriptor of its
// own, which is told of a write-back error of that file even when the shared flush was told first.
Failures Flush(FileSystem& fs, const std::vector<FlushUnit>& units) {
  std::vector<std::string> files;
  std::set<std::string> directories;
  for (const FlushUnit& u : units) {
    if (u.file != nullptr) files.push_back(*u.file);
    if (u.directory != nullptr) directories.insert(*u.directory);
  }
  Failures failures;
  if (files.empty() && directories.empty()) return failures;
  try {
    fs.SyncTogether(files, {directories.begin(), directories.end()});
    return failures;
  } catch (const RunError&) {
    // Told apart below.
  }
  for (size_t k = 0; k < units.size(); ++k) {
    try {
      if (units[k].file != nullptr) fs.SyncTogether({*units[k].file}, {});
      if (units[k].directory != nullptr) fs.SyncTogether({}, {*units[k].directory});
    } catch (const RunError& e) {
      failures.emplace(k, e);
    }
  }
  return failures;
}

// Where a rewrite has got to.
enum class Step { Ready, Failed, Applied, Undone, Torn, Renamed };

// The in-place rewrites of one directory, under one journal.
struct JournalGroup {
  std::string directory;
  std::vector<size_t> rewrites;
  std::string journal;  // empty while there is none
  bool keep = false;    // a rewrite of it may be unfinished on disk: the next replay needs it
};

class SharedCommit {
 public:
  SharedCommit(FileSystem& fs, std::string stateDir, std::vector<StagedDiz>& staged);

  Failures Run() {
    WriteJournals();
    FlushJournalsAndNewFiles();
    WriteArchives();
    FlushArchives();
    for (const JournalGroup& g : groups_)
      if (!g.journal.empty() && !g.keep) RemoveJournal(fs_, g.journal);
    return std::move(failures_);
  }

 private:
  void Fail(size_t i, const std::string& action, const RunError& e) {
    failures_.insert_or_assign(i, FailureOf(action, staged_[i].Path(), e));
    steps_[i] = Step::Failed;
  }
  void WriteJournals();
  void FlushJournalsAndNewFiles();
  void WriteArchives();
  void WriteInPlace(size_t i);
  void FlushArchives();

  FileSystem& fs_;
  std::string stateDir_;
  std::vector<StagedDiz>& staged_;
  std::vector<Step> steps_;
  Failures failures_;
  std::vector<JournalGroup> groups_;
  std::vector<size_t> groupOf_;  // of each in-place rewrite, its index in groups_
};

SharedCommit::SharedCommit(FileSystem& fs, std::string stateDir, std::vector<StagedDiz>& staged)
    : fs_(fs),
      stateDir_(std::move(stateDir)),
      staged_(staged),
      steps_(staged.size(), Step::Ready),
      groupOf_(staged.size()) {
  std::map<std::string, size_t> byDirectory;
  for (size_t i = 0; i < staged.size(); ++i) {
    if (!staged[i].inPlace) continue;
    std::string dir = posix::DirName(staged[i].Path());
    auto [it, fresh] = byDirectory.emplace(dir, groups_.size());
    if (fresh) groups_.push_back(JournalGroup{dir, {}, {}, false});
    groups_[it->second].rewrites.push_back(i);
    groupOf_[i] = it->second;
  }
}

void SharedCommit::WriteJournals() {
  for (JournalGroup& g : groups_) {
    std::vector<const TailRewrite*> rewrites;
    for (size_t i : g.rewrites) rewrites.push_back(&*staged_[i].inPlace);
    try {
      g.journal = WriteJournal(fs_, stateDir_, rewrites);
    } catch (const RunError& e) {
      for (size_t i : g.rewrites) Fail(i, kRecordAction, e);
    }
  }
}

// No archive is touched before every journal and every new file is on disk.
void SharedCommit::FlushJournalsAndNewFiles() {
  std::vector<FlushUnit> units;
  std::vector<JournalGroup*> unitGroups;  // null for a new file
  for (JournalGroup& g : groups_) {
    if (g.journal.empty()) continue;
    units.push_back({&g.journal, &stateDir_, g.rewrites});
    unitGroups.push_back(&g);
  }
  for (size_t i = 0; i < staged_.size(); ++i) {
    if (!staged_[i].replacement) continue;
    units.push_back({&staged_[i].replacement->TempPath(), nullptr, {i}});
    unitGroups.push_back(nullptr);
  }
  for (const auto& [k, failure] : Flush(fs_, units)) {
    for (size_t i : units[k].rewrites)
      Fail(i, unitGroups[k] != nullptr ? kRecordAction : kWriteAction, failure);
    if (unitGroups[k] == nullptr) continue;
    // Its archives are untouched: should the journal stay after all, its replay only writes
    // descriptions that were meant to be written.
    RemoveJournal(fs_, unitGroups[k]->journal);
    unitGroups[k]->journal.clear();
  }
}

void SharedCommit::WriteArchives() {
  for (size_t i = 0; i < staged_.size(); ++i) {
    if (steps_[i] != Step::Ready) continue;
    if (staged_[i].inPlace) {
      WriteInPlace(i);
      continue;
    }
    try {
      staged_[i].replacement->RenameOver();
      steps_[i] = Step::Renamed;
    } catch (const RunError& e) {
      failures_.insert_or_assign(i, e);
      steps_[i] = Step::Failed;
    }
  }
}

void SharedCommit::WriteInPlace(size_t i) {
  const StagedDiz& s = staged_[i];
  KillPoint("diz:journaled");
  try {
    ApplyTail(fs_, s.Path(), *s.inPlace, false, false);
    steps_[i] = Step::Applied;
    return;
  } catch (const TailRefused& e) {
    // Untouched: nothing to undo, nothing to flush.
    Fail(i, kWriteAction, e);
    return;
  } catch (const RunError& e) {
    failures_.insert_or_assign(i, FailureOf(kWriteAction, s.Path(), e));
  }
  try {
    ApplyTail(fs_, s.Path(), *s.inPlace, true, false);
    steps_[i] = Step::Undone;
  } catch (const RunError&) {
    steps_[i] = Step::Torn;
    groups_[groupOf_[i]].keep = true;
  }
}

// No journal goes before the archives it covers are on disk, old tails put back included.
void SharedCommit::FlushArchives() {
  std::vector<FlushUnit> units;
  std::map<std::string, size_t> directoryUnit;
  for (size_t i = 0; i < staged_.size(); ++i) {
    if (steps_[i] == Step::Applied || steps_[i] == Step::Undone)
      units.push_back({&staged_[i].Path(), nullptr, {i}});
    if (steps_[i] != Step::Renamed) continue;
    auto [it, fresh] = directoryUnit.emplace(posix::DirName(staged_[i].Path()), units.size());
    if (fresh) units.push_back({nullptr, &it->first, {}});
    units[it->second].rewrites.push_back(i);
  }
  for (const auto& [k, failure] : Flush(fs_, units)) {
    // A renamed archive is in place and cannot be taken back; only its durability is in doubt.
    if (units[k].file == nullptr) continue;
    size_t i = units[k].rewrites.front();
    groups_[groupOf_[i]].keep = true;
    if (steps_[i] == Step::Applied)
      failures_.insert_or_assign(i, FailureOf(kWriteAction, staged_[i].Path(), failure));
  }
}

}  // namespace

void CommitAlone(FileSystem& fs, const std::string& stateDir, StagedDiz& staged) {
  if (staged.inPlace) {
    RewriteTailInPlace(fs, stateDir, staged.Path(), *staged.inPlace);
    return;
  }
  staged.replacement->CommitReplacing(staged.old);
}

std::map<size_t, RunError> CommitTogether(FileSystem& fs, const std::string& stateDir,
                                          std::vector<StagedDiz>& staged) {
  return SharedCommit(fs, stateDir, staged).Run();
}

}  // namespace kovra::archive_internal
