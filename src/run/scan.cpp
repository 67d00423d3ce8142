#include "run/scan.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "platform/commands.h"
#include "platform/posix.h"
#include "run/board.h"
#include "run/descriptions.h"
#include "run/jsonreport.h"
#include "run/listformat.h"
#include "run/listwriter.h"
#include "run/match.h"
#include "run/movebatch.h"
#include "run/place.h"
#include "run/recovery.h"
#include "run/reformat.h"
#include "run/report.h"
#include "run/state.h"
#include "run/unlisted.h"

namespace kovra {

namespace {

std::string TempPath(const SourceArea& a) {
  return InDirectory(a.listDirectory, kTempListName);
}

class StringInput : public InputFile {
 public:
  explicit StringInput(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t Read(char* buf, size_t n) override {
    size_t got = ReadAt(pos_, buf, n);
    pos_ += got;
    return got;
  }
  size_t ReadAt(uint64_t offset, char* buf, size_t n) override {
    if (offset >= bytes_.size()) return 0;
    size_t got = std::min(n, bytes_.size() - static_cast<size_t>(offset));
    std::copy_n(bytes_.data() + offset, got, buf);
    return got;
  }
  FileStat Stat() override {
    FileStat s;
    s.kind = FileKind::Regular;
    s.size = bytes_.size();
    return s;
  }

 private:
  std::string bytes_;
  uint64_t pos_ = 0;
};

// Lines of one list file, each read a step of the trap; a read passed over ends the reading.
class TrappedList {
 public:
  TrappedList(Run& run, std::string dosPath) : run_(run), path_(std::move(dosPath)) {}
  // Lines of bytes already read.
  TrappedList(Run& run, std::string name, std::string bytes) : TrappedList(run, std::move(name)) {
    reader_.emplace(std::make_unique<StringInput>(std::move(bytes)));
  }

  bool Open() {
    return run_.trap.Run([&] { reader_.emplace(run_.platform.fs.OpenRead(path_)); });
  }
  void Close() { reader_.reset(); }

  // The next line into `line`; false at the end, and `failed` tells a read that was passed over.
  bool Next(std::string& line) {
    bool got = false;
    lineStart = reader_->Offset();
    if (!run_.trap.Run([&] { got = reader_->Next(line); })) failed = true;
    return got && !failed;
  }
  bool AtEnd() {
    bool end = true;
    if (!run_.trap.Run([&] { end = reader_->AtEnd(); })) failed = true;
    return end;
  }

  uint64_t Offset() const { return reader_->Offset(); }

  bool failed = false;
  uint64_t lineStart = 0;  // where the line that Next gave last begins

 private:
  Run& run_;
  std::string path_;
  std::optional<ListReader> reader_;
};

// The text of a line from column 35 on, without its outer blanks, and one blank after it.
void AppendLineText(std::string& out, std::string_view line) {
  std::string_view text = line.size() > 34 ? line.substr(34) : std::string_view();
  const size_t first = text.find_first_not_of(' ');
  if (first != std::string_view::npos)
    out += text.substr(first, text.find_last_not_of(' ') - first + 1);
  out += ' ';
}

// Gathers the description and info pieces of the entry in hand and rebuilds its lines.
void GatherEntry(Run& run, int k) {
  CurrentEntry& e = run.entry;
  const RunOptions& o = run.options;
  const std::string& first = e.lines.front();
  ++run.Source(k).handledCount;
  run.View().EntryShown(k);
  e.descriptionText.clear();
  e.descriptionText.reserve(e.lines.size() * 43);
  AppendLineText(e.descriptionText, first);
  e.entryHead = EntryFacts(first);
  for (size_t n = 1; n < e.lines.size(); ++n) {
    const std::string& line = e.lines[n];
    if (o.controlling && !o.reformat && n + 1 <= 19)
      run.View().DescriptionLine(static_cast<int>(n) + 1, line);
    if (IsInfoLine(line)) {
      const std::string_view piece =
          line.size() > 34 ? std::string_view(line).substr(34, 41) : std::string_view();
      e.infoText += piece;
      e.infoText.append(41 - piece.size(), ' ');
      ++e.infoLineCount;
    } else {
      AppendLineText(e.descriptionText, line);
    }
  }
  if (o.dizDescriptions && e.archiveKind != ArchiveKind::None && DescriptionEmpty(e)) {
    const std::string dosPath = run.Source(k).directory + e.fileName;
    std::string host = run.entryHost;
    if (!host.empty() || run.trap.Run([&] { host = run.platform.fs.Resolve(dosPath); }))
      TakeDizDescription(run, host, dosPath);
    // The lines as read were shown above; with the taken text in them they are new lines.
    if (!e.dizTaken.empty() && !o.reformat && o.controlling)
      run.View().LinesMade(
          {e.lines.begin(),
           e.lines.begin() +
               std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(e.lines.size()), 19)});
  }
  // A plan writes no entry: what the reformatter would make of one changes none of its decisions.
  // Its records for scripts show the entry as the run would write it.
  if (!o.reformat || (run.View().Explains() && !o.json)) return;
  run.trap.Run([&] {
    std::string_view description = e.descriptionText;
    description.remove_prefix(std::min(description.find_first_not_of(' '), description.size()));
    // The texts were taken out of the lines above, so the lines' strings can take the new lines.
    run.descriptionLineCount =
        ReformatDescriptionInto(e.lines, description, e.infoText, e.infoLineCount, e.entryHead);
    e.reformatted = true;
  });
  if (e.reformatted && o.controlling) run.View().LinesMade(e.lines);
}

// A missing upload made up for a test run: an archive holding tmp.dat, or a copy of it.
bool MakeUpFile(Run& run, const SourceArea& a) {
  DosFs& fs = run.platform.fs;
  const CurrentEntry& e = run.entry;
  const std::string path = a.directory + e.fileName;
  if (!run.trap.Run([&] { fs.OpenWrite("tmp.dat", WriteMode::Truncate)->Write("xxx\r\n"); }))
    return false;
  if (e.archiveKind != ArchiveKind::None)
    return run.trap.Run([&] {
      run.platform.archives.Create(e.archiveKind, fs.Resolve(path), "tmp.dat", "xxx\r\n");
    });
  bool made =
      run.trap.Run([&] { CopyFileNoReplace(fs.host(), fs.Resolve("tmp.dat"), fs.Resolve(path)); });
  run.trap.Run([&] { fs.Remove("tmp.dat"); });
  return made;
}

// A list entry that names one of Kovra's own files (the list itself, its temporary copy, the
// configuration...) names no upload: moving it would take the board apart.
bool IsWorkingFile(const Run& run) {
  return !run.entryHost.empty() && IsWorkingFile(run, run.entryHost);
}

// Whether the upload is there (as run.entryHost): an old name that the batch is about to
// remove is not.
bool UploadExists(Run& run, const std::string& dosPath) {
  DosFs::Resolved upload;
  try {
    upload = run.platform.fs.ResolveWithKind(dosPath);
  } catch (const RunError&) {
    return false;
  }
  run.entryHost = upload.host;
  run.lookupsFresh = true;
  return upload.kind == FileKind::Regular && !run.sort.batch->IsPending(upload.host);
}

void HandleEntry(Run& run, int k) {
  const SourceArea& a = run.Source(k);
  CurrentEntry& e = run.entry;
  e.fileName = FileNameOf(e.lines.front());
  e.archiveKind = ArchiveKindOf(e.fileName);
  run.entryHost.clear();
  run.lookupsFresh = false;
  run.entryFailed = false;
  ++run.counts.entries;
  bool plain = IsPlainFileName(e.fileName);
  thread_local std::string dosPath;  // every entry's: its room is kept
  dosPath.assign(a.directory).append(e.fileName);
  bool found = plain && UploadExists(run, dosPath);
  if (!plain || IsWorkingFile(run)) {
    Report(run, PaddedName(e.fileName) + "Unsafe file name, left in " + a.listFile, kRed,
           EntryDecision(run, Outcome::UnsafeName, k));
    e.archiveKind = ArchiveKind::None;
    WriteBack(run, k);
    return;
  }
  if (!found && run.options.makeUpMissing) found = MakeUpFile(run, a);
  if (!found) {
    ++run.counts.notFound;
    Report(run, PaddedName(e.fileName) + "Not found in directory " + a.directory + "!", kMagenta,
           EntryDecision(run, Outcome::NotFound, k));
    ++run.plan.summary.missing;
    SkipEntry(run);
    return;
  }
  GatherEntry(run, k);
  MatchEntry(run);
  if (run.View().Explains()) run.plan.explanation.dizDescription = e.dizTaken;
  PlaceEntry(run, k);
  if (run.View().Explains()) run.View().Explained(run.plan.explanation);
}

// The rest of a broken list, from its broken line on, goes back into the list unchanged.
bool KeepBrokenRest(Run& run, int k, const std::string& brokenLine, TrappedList& list) {
  std::vector<std::string> rest{brokenLine};
  for (std::string line; list.Next(line);) rest.push_back(line);
  if (list.failed) return false;
  run.entryEnd = list.Offset();
  return WriteBackLines(run, k, rest);
}

ScanEnd RenameBack(Run& run, int k, TrappedList& list) {
  const SourceArea& a = run.Source(k);
  list.Close();
  run.sort.journal.reset();
  DosFs& fs = run.platform.fs;
  if (run.trap.Run([&] { fs.Rename(TempPath(a), a.listFile); })) RestAreaState(run, k);
  return ScanEnd::Skipped;
}

// After each entry: once enough moves wait for their old names to go, they are made durable.
void EntryDone(Run& run) {
  run.sort.handledUpTo = run.entryEnd;
  if (run.sort.batch->Full()) run.sort.batch->Flush(run, run.sort.handledUpTo);
}

// An area that a failure or what stands at its names keeps from being sorted.
void AreaTrouble(Run& run, const std::string& text) {
  ++run.counts.failed;
  run.View().Warning(text);
  WriteLog(run, text);
}

// The journal or a flush of the area failed: no upload may move without them, so the area ends
// here and the next run goes on from what the journal holds.
ScanEnd AreaFailed(Run& run, const SourceArea& a) {
  AreaTrouble(run, "Area " + a.directory + " is not sorted to its end: " + run.sort.failure +
                       "; the next run goes on where this one stopped");
  return ScanEnd::Interrupted;
}

// The entry in hand made empty for the next one, every field as a new entry has it; the text
// buffers and the line strings are kept (the lines in `spare`), since every entry needs them.
void StartEntry(CurrentEntry& e, std::vector<std::string>& spare) {
  // A reformatted entry can have more lines than were read: the spares are kept to a few.
  constexpr size_t kSpareLines = 32;
  for (std::string& line : e.lines)
    if (spare.size() < kSpareLines) spare.push_back(std::move(line));
  e.lines.clear();
  std::vector<std::string> lines = std::move(e.lines);
  std::string texts[] = {std::move(e.fileName), std::move(e.filePath), std::move(e.descriptionText),
                         std::move(e.infoText), std::move(e.entryHead)};
  e = CurrentEntry{};
  e.lines = std::move(lines);
  std::string* kept[] = {&e.fileName, &e.filePath, &e.descriptionText, &e.infoText, &e.entryHead};
  for (size_t n = 0; n < std::size(kept); ++n) {
    texts[n].clear();
    *kept[n] = std::move(texts[n]);
  }
}

// A line string for the list to read into: one of an earlier entry's when there is one.
std::string& SpareLine(std::vector<std::string>& spare, std::string& line) {
  if (!spare.empty()) {
    line = std::move(spare.back());
    spare.pop_back();
  }
  return line;
}

ScanEnd ReadEntries(Run& run, int k, TrappedList& list) {
  const SourceArea& a = run.Source(k);
  std::vector<std::string> spare;
  std::string next;
  bool got = list.Next(next);
  uint64_t nextStart = list.lineStart;
  bool anyTaken = false;
  while (got) {
    PollStop(run, k);
    run.entryStart = nextStart;
    if (next.empty() && list.AtEnd()) break;
    if (next.empty() || IsContinuation(next)) {
      Notice(run, "Problem in " + a.listFile + " Skipping!");
      if (!anyTaken && !run.platform.fs.Exists(a.listFile)) return RenameBack(run, k, list);
      bool kept = KeepBrokenRest(run, k, next, list) && !run.sort.entryUnlisted;
      if (kept) run.sort.handledUpTo = run.entryEnd;
      return kept ? ScanEnd::Normal : ScanEnd::Interrupted;
    }
    StartEntry(run.entry, spare);
    run.entry.lines.push_back(std::move(next));
    while ((got = list.Next(SpareLine(spare, next))) && IsContinuation(next))
      run.entry.lines.push_back(std::move(next));
    if (list.failed) return ScanEnd::Interrupted;
    nextStart = got ? list.lineStart : list.Offset();
    run.entryEnd = nextStart;
    anyTaken = true;
    HandleEntry(run, k);
    WriteHeldDecisions(run, false);
    if (run.sort.Failed()) return AreaFailed(run, a);
    PauseAfterEntry(run);
    EntryDone(run);
    if (run.sort.Failed()) return AreaFailed(run, a);
  }
  if (!list.failed) run.sort.handledUpTo = list.Offset();
  return list.failed || run.sort.entryUnlisted ? ScanEnd::Interrupted : ScanEnd::Normal;
}

// The journal of the area, durable before the list is renamed: from then on the temporary list
// is known to be Kovra's, whatever else a caller puts beside it.
bool StartJournal(Run& run, int k, const FileStat& list, std::string& why) {
  const SourceArea& a = run.Source(k);
  FileSystem& host = run.platform.fs.host();
  return run.trap.Run(why, [&] {
    JournalContents state = FreshAreaState(run, k, ReadAreaState(run, k));
    state.temp = FileId::Of(list);
    run.sort.journal = std::make_unique<AreaJournal>(
        host, a.journalHost, state, AreaJournal::Start::Afresh, run.platform.journalRecords);
    run.sort.journal->SetLists(ListsOfArea(run.platform.fs, run, k));
    run.sort.journal->Sync();
    host.SyncDirectory(run.stateDirectory);
  });
}

}  // namespace

ScanEnd ScanSourceArea(Run& run, int k) {
  const SourceArea& a = run.Source(k);
  DosFs& fs = run.platform.fs;
  FileSystem& host = fs.host();
  run.sort.Begin();
  if (!a.refusal.empty()) return ScanEnd::Skipped;
  RecoverArea(run, k);
  if (!fs.Exists(a.listFile)) {
    run.View().Warning("upload area " + std::to_string(k) + " is skipped: its list " + a.listFile +
                       " does not exist");
    return ScanEnd::Skipped;
  }
  std::string tempHost, listHost;
  FileStat listStat;
  if (!run.trap.Run([&] {
        tempHost = fs.Resolve(TempPath(a));
        listHost = fs.Resolve(a.listFile);
        listStat = host.Stat(listHost);
      }))
    return ScanEnd::Skipped;
  if (host.Kind(tempHost) != FileKind::Missing) {
    AreaTrouble(run, "Area " + a.directory + " is not sorted: " + TempPath(a) +
                         (run.foreignFiles.count(UpperAscii(tempHost))
                              ? " stands where its list must go, and it was not made by Kovra"
                              : " could not be put back into " + a.listFile));
    return ScanEnd::Skipped;
  }
  if (listStat.links > 1) {
    AreaTrouble(run, "Area " + a.directory + " is not sorted: " + a.listFile + " has " +
                         std::to_string(listStat.links) +
                         " names, and Kovra writes only to a list that has no other");
    return ScanEnd::Skipped;
  }
  if (run.options.addUnlisted && !AddUnlistedUploads(run, k)) return ScanEnd::Skipped;
  std::string why;
  // The list is renamed only once the journal says the temporary list is Kovra's, and the
  // rename is durable before anything of the area moves.
  bool renamed = false;
  if (!StartJournal(run, k, listStat, why) ||
      !(renamed = run.trap.Run(why, [&] { fs.Rename(a.listFile, TempPath(a)); })) ||
      !run.trap.Run(why, [&] { host.SyncDirectory(posix::DirName(tempHost)); })) {
    run.sort.journal.reset();
    if (!renamed) RestAreaState(run, k);
    AreaTrouble(run, "Area " + a.directory + " is not sorted: " + why);
    return ScanEnd::Skipped;
  }
  TrappedList list(run, TempPath(a));
  if (!list.Open()) {
    AreaTrouble(run,
                "Area " + a.directory + " is not sorted: " + TempPath(a) + " could not be opened");
    return RenameBack(run, k, list);
  }
  run.View().SourceAreaStarted(k);
  uint64_t length = 0;
  run.trap.Run([&] { length = fs.Length(TempPath(a)); });
  if (length < kRecordLength) {
    Notice(run, "File " + a.listFile + " is empty! Skipping!");
    return RenameBack(run, k, list);
  }
  ScanEnd end = ReadEntries(run, k, list);
  run.sort.batch->Flush(run, run.sort.handledUpTo);
  run.sort.lists->CloseAll();
  if (end == ScanEnd::Normal && run.sort.Failed()) return AreaFailed(run, a);
  return end;
}

namespace {

// Entries that a board program appended to the list through a descriptor it opened before the
// list was renamed: they came after the scan read to the end, and go into the list as they are.
void CarryLateEntries(Run& run, int k) {
  const SourceArea& a = run.Source(k);
  DosFs& fs = run.platform.fs;
  uint64_t size = run.sort.handledUpTo;
  run.trap.Run([&] { size = fs.Length(TempPath(a)); });
  if (size <= run.sort.handledUpTo) return;
  std::vector<std::string> lines;
  bool read = run.trap.Run([&] {
    std::string late = fs.host().ReadAt(fs.Resolve(TempPath(a)), run.sort.handledUpTo,
                                        static_cast<size_t>(size - run.sort.handledUpTo));
    ListReader reader(std::make_unique<StringInput>(std::move(late)));
    std::string line;
    while (reader.Next(line)) lines.push_back(line);
  });
  if (!read || lines.empty()) return;
  run.entryStart = run.sort.handledUpTo;
  run.entryEnd = size;
  if (WriteBackLines(run, k, lines)) run.sort.handledUpTo = size;
}

}  // namespace

void FinishArea(Run& run, int k) {
  const SourceArea& a = run.Source(k);
  DosFs& fs = run.platform.fs;
  FileSystem& host = fs.host();
  if (!fs.Exists(TempPath(a))) return;
  CarryLateEntries(run, k);
  run.sort.lists->CloseAll();
  if (!fs.Exists(a.listFile) && !run.trap.Run([&] { fs.OpenWrite(a.listFile, WriteMode::Append); }))
    return;
  std::string tempHost, backupHost;
  JournalContents rest;
  bool ours = false;
  if (!run.trap.Run([&] {
        tempHost = fs.Resolve(TempPath(a));
        backupHost = fs.Resolve(InDirectory(a.listDirectory, kBackupListName));
        FileStat backup = host.Stat(backupHost);
        rest = FreshAreaState(run, k, ReadAreaState(run, k));
        rest.uncertain = false;  // this sort of the area ended as it should
        // Only a backup that Kovra made may be replaced: a caller can upload a KOVRA.BAK.
        ours = backup.kind == FileKind::Missing ||
               (backup.links == 1 && AreaThatMade(run, backup) != 0);
      }))
    return;
  if (ours) {
    FileStat temp;
    if (!run.trap.Run([&] {
          temp = host.Stat(tempHost);
          host.Rename(tempHost, backupHost, true);
        }))
      return;
    rest.backup = FileId::Of(temp);
  } else {
    run.View().Warning(InDirectory(a.listDirectory, kBackupListName) + " (" + backupHost +
                       ") was not made by Kovra; it is left as it is, and the list as it was " +
                       "before this run is not kept");
    if (!run.trap.Run([&] { host.Remove(tempHost); })) return;
  }
  // The list made anew and temp.kvr gone are durable before the journal says the area is done.
  if (!run.trap.Run([&] { host.SyncDirectory(posix::DirName(tempHost)); })) return;
  if (run.sort.journal && run.sort.batch->Carries()) {
    // The moves whose old names could not go stay in the journal for the next run.
    run.trap.Run([&] {
      run.sort.journal->SetFiles(rest);
      run.sort.journal->Sync();
    });
    run.sort.journal.reset();
    return;
  }
  run.sort.journal.reset();
  run.trap.Run([&] {
    AreaJournal at(host, a.journalHost, rest);
    at.Sync();
  });
}

}  // namespace kovra
