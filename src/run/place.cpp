#include "run/place.h"

#include <charconv>

#include "platform/commands.h"
#include "platform/keycodes.h"
#include "platform/killpoint.h"
#include "platform/posix.h"
#include "run/descriptions.h"
#include "run/duplicates.h"
#include "run/journal.h"
#include "run/jsonreport.h"
#include "run/listformat.h"
#include "run/listwriter.h"
#include "run/movebatch.h"
#include "run/report.h"
#include "run/uploadcheck.h"

namespace kovra {

namespace {

// One more file for `area`, for the plan's summary.
void Received(Run& run, const DestArea& area) {
  size_t d = static_cast<size_t>(&area - run.dests.data());
  if (d < run.plan.received.size()) ++run.plan.received[d];
}

Intent NewIntent(Run& run, Intent::Action action) {
  Intent i;
  i.action = action;
  i.seq = ++run.nextSeq;
  i.tempStart = run.entryStart;
  i.tempEnd = run.entryEnd;
  return i;
}

// How recent a lookup made for the entry in hand must be. Right after the upload's own lookup
// (with no question to the operator in between) the index as that lookup left it will do: its
// answers are those of a moment earlier, which nobody can tell apart. After a wait it reads
// the changes made meanwhile, and the entry's later lookups go by that one.
Freshness EntryFreshness(Run& run) {
  Freshness f = run.lookupsFresh ? Freshness::SameWalk : Freshness::Now;
  run.lookupsFresh = true;
  return f;
}

// The FILE_ID.DIZ that follows the entry into the archive at `dosPath`, when it gets one.
void PlanDiz(Run& run, Intent& i, const std::string& dosPath) {
  if (!RewritesDiz(run)) return;
  std::string text = DizText(run);
  if (text.empty()) return;
  Freshness freshness = EntryFreshness(run);
  if (!run.trap.Run([&] { i.dizHost = run.platform.fs.Resolve(dosPath, freshness); })) return;
  i.dizKind = run.entry.archiveKind;
  i.dizText = std::move(text);
}

// The description of a move is written with its batch, long after the entry's line: an archive
// that would refuse it is found now, so that its line follows the entry's, and is not written.
// The line to report, or empty. `hostPath`: the upload as it lies now; `dosPath`: where it goes.
std::string RefusedArchive(Run& run, Intent& i, const std::string& hostPath,
                           const std::string& dosPath) {
  if (i.dizKind == ArchiveKind::None) return "";
  std::string damaged;
  run.trap.Run([&] {
    try {
      run.platform.archives.Check(i.dizKind, hostPath);
    } catch (const DamagedArchive& e) {
      damaged = e.what();
    }
  });
  if (damaged.empty()) return "";
  i.dizKind = ArchiveKind::None;
  i.dizText.clear();
  return PaddedName(run.entry.fileName) +
         "has no new FILE_ID.DIZ: " + WithDosPath(damaged, hostPath, dosPath);
}

// The record of an archive that its description would be refused by, told after its entry's.
Decision RefusedDecision(Run& run) {
  return FileDecision(run, Outcome::NoNewDiz, 0, run.entry.fileName, {}, run.entry.filePath);
}

// The intent goes into the journal before anything of it is done; false when it could not, and
// then nothing more of the area may move: the next run goes on from what the journal holds.
bool Record(Run& run, const Intent& i) {
  if (!run.sort.journal || run.sort.Failed()) return !run.sort.Failed();
  std::string why;
  if (run.trap.Run(why, [&] { run.sort.journal->Record(i); })) return true;
  run.sort.failure = "its journal cannot be written: " + why;
  return false;
}

// Why a list that the trap was told of no failure for could not take an entry.
std::string ListRefusal(const Run& run, const DestArea& area) {
  (void)run;
  return "its list " + area.listFile + " ends in a torn line and is not appended to again";
}

// In an area whose last sort was cut short, an entry may already stand in a file area's list: the
// list kept its append while the journal lost the record of it. Such an entry is not listed
// twice. The names of each list are read once, and kept up to date with the run's appends.
bool ListedAlready(Run& run, const std::string& listHost) {
  auto [at, fresh] = run.listedNames.try_emplace(listHost);
  if (fresh) {
    FileSystem& host = run.platform.fs.host();
    if (host.Kind(listHost) == FileKind::Regular) {
      ListReader reader(host.OpenRead(listHost));
      std::string line;
      while (reader.Next(line))
        if (!line.empty() && !IsContinuation(line)) at->second.insert(UpperAscii(FileNameOf(line)));
    }
  }
  return at->second.count(UpperAscii(run.entry.fileName)) != 0;
}

// Plans the append of the entry's records to the list at `listDos`; false when that list cannot
// take them. `intoArea`: the list is a file area's, not the upload list the entry came from.
// `records` are the entry's records, made by MakeRecords.
bool PlanRecords(Run& run, Intent& i, const std::string& listDos, bool intoArea, int k,
                 const std::string& records) {
  std::string listHost;
  if (!run.trap.Run([&] { listHost = run.platform.fs.Resolve(listDos, EntryFreshness(run)); }))
    return false;
  if (run.brokenLists.count(listHost)) return false;
  bool listed = false;
  if (intoArea && run.Source(k).recovered &&
      !run.trap.Run([&] { listed = ListedAlready(run, listHost); }))
    return false;
  if (listed) {
    i.append = ListAppend{listHost, 0, "", false};  // nothing to write
    return true;
  }
  return run.trap.Run([&] { i.append = run.sort.lists->Plan(listHost, records); });
}

// Writes the planned records; false when the list could not take them (it is as it was).
bool AppendPlanned(Run& run, const Intent& i) {
  bool rolledBack = true;
  bool written = run.trap.Run([&] {
    if (!rolledBack)
      throw RunError("cannot append to", i.append.listHost, "it ends in a torn line");
    run.sort.lists->Apply(i.append, rolledBack);
  });
  if (!rolledBack) run.brokenLists.insert(i.append.listHost);
  if (written) run.sort.batch->ListWritten(i.append.listHost);
  if (auto names = run.listedNames.find(i.append.listHost);
      written && names != run.listedNames.end())
    names->second.insert(UpperAscii(run.entry.fileName));
  return written;
}

bool RecordAndAppend(Run& run, Intent& i, const std::string& listDos, bool intoArea, int k) {
  return PlanRecords(run, i, listDos, intoArea, k, MakeRecords(run.entry.lines)) &&
         Record(run, i) && AppendPlanned(run, i);
}

void WriteIntentDiz(Run& run, const Intent& i, bool fresh) {
  if (i.dizKind == ArchiveKind::None) return;
  if (WriteDiz(run, i.dizKind, i.dizHost, i.dizText, run.entry.fileName, run.entry.filePath,
               fresh) &&
      run.sort.journal)
    run.trap.Run([&] { run.sort.journal->Done(i.seq, DoneStep::DizWritten); });
}

// The line of a placed upload: its padded name, what was done, the area, and why that area;
// made in one string whose room is kept, since every placed entry has one. It holds until the
// next placed line is made.
const std::string& PlacedLine(const Run& run, std::string_view name, std::string_view done,
                              std::string_view directory) {
  thread_local std::string text;
  text.clear();
  text += name;
  text += done;
  text += directory;
  if (run.match.bestCount >= kForcedCount) {
    text += run.options.controlling ? " by manual choice!" : " by default!";
  } else {
    text += " with ";
    char digits[16];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, run.match.bestCount);
    (void)error;  // an int always fits
    text.append(digits, end);
    text += " matches!";
  }
  return text;
}

bool SameDirectory(FileSystem& host, const std::string& a, const std::string& b) {
  try {
    FileStat da = host.Stat(posix::DirName(a));
    return da.kind == FileKind::Directory && da.SameFile(host.Stat(posix::DirName(b)));
  } catch (const RunError&) {
    return true;  // when in doubt, not two directories: nothing is taken for a move of ours
  }
}

// The upload already lies in the area as one file under both names, in two directories (not one
// directory written two ways): an earlier run got that far with this move. A copy with the same
// bytes is not taken for one: that is an upload made twice, which stays where it is.
bool EarlierMove(Run& run, const std::string& hostFrom, const std::string& hostTo,
                 const FileStat& from, const FileStat& to) {
  return to.SameFile(from) && !SameDirectory(run.platform.fs.host(), hostFrom, hostTo);
}

// The upload is one file under its old and its new name, in two directories: an earlier run
// was stopped in the middle of this move. It is finished: listed in the area once, and the old
// name goes.
void FinishEarlierMove(Run& run, int k, DestArea& area, const std::string& hostFrom,
                       const std::string& destHost, const FileStat& from) {
  Intent i = NewIntent(run, Intent::Action::Move);
  i.sourceHost = hostFrom;
  i.destHost = destHost;
  i.sourceSize = from.size;
  i.sourceMtimeNs = from.mtimeNs;
  i.source = FileId::Of(from);
  run.entry.filePath = area.directory + run.entry.fileName;
  PlanDiz(run, i, run.entry.filePath);
  const std::string refused = RefusedArchive(run, i, destHost, run.entry.filePath);
  bool listed = false;
  const int mark = run.trap.failures();
  run.trap.Run([&] {
    listed = ListNames(run.platform.fs.host(), run.platform.fs.Resolve(area.listFile),
                       run.entry.fileName);
  });
  if (!listed && !RecordAndAppend(run, i, area.listFile, true, k)) {
    if (run.sort.Failed()) return;
    ReportFailure(run, PaddedName(run.entry.fileName) + "could not be moved to " + area.directory,
                  CauseSince(run, mark, ListRefusal(run, area)),
                  MatchedDecision(run, Outcome::CouldNotBeMoved, k, run.match.bestArea));
    WriteBack(run, k);
    return;
  }
  if (listed && !Record(run, i)) return;
  ++run.counts.moved;
  Received(run, area);
  Report(run, PlacedLine(run, PaddedName(run.entry.fileName), " moved to ", area.directory), kGreen,
         MatchedDecision(run, Outcome::Moved, k, run.match.bestArea));
  if (!refused.empty()) Report(run, refused, kRed, RefusedDecision(run));
  run.sort.batch->Add({std::move(i),
                       k,
                       run.entry.fileName,
                       MakeRecords(run.entry.lines),
                       false,
                       {},
                       area.directory + run.entry.fileName});
}

// A copy of the upload that an earlier run made and whose record was lost with the end of its
// journal (a power cut, a full disk): the same bytes under the same name in the area.
bool LostCopy(Run& run, int k, const std::string& hostFrom, const std::string& hostTo,
              const FileStat& from, const FileStat& to) {
  if (!run.Source(k).recovered || from.size != to.size) return false;
  bool same = false;
  run.trap.Run([&] { same = SameContents(run.platform.fs.host(), hostFrom, hostTo); });
  return same;
}

// The copy (or the second name) is taken away again; only ever one of this move's own making.
void UndoCopy(Run& run, const std::string& destHost, const FileStat& source, bool linked) {
  FileSystem& host = run.platform.fs.host();
  run.trap.Run([&] {
    FileStat made = host.Stat(destHost);
    if (made.kind == FileKind::Regular && (!linked || made.SameFile(source))) host.Remove(destHost);
  });
}

// Whether an upload is complete: nobody has it open for writing.
bool StillBeingWritten(Run& run, const std::string& hostFrom, const FileStat& seen) {
  WriterCheck check = WriterCheck::Unknown;
  run.trap.Run([&] { check = run.platform.fs.host().CheckWritersOf(hostFrom, seen); });
  return check == WriterCheck::HasWriter;
}

void ReportNotReady(Run& run, int k) {
  const SourceArea& source = run.Source(k);
  Report(run,
         PaddedName(run.entry.fileName) + "is still being uploaded, left in " + source.directory,
         kRed, MatchedDecision(run, Outcome::StillBeingUploaded, k, run.match.bestArea));
  WriteBack(run, k);
}

// The upload passes the upload check before anything of its placing is recorded, so that a run
// killed during the check has changed nothing; one that fails stays with its entry. An upload
// that changed while it was checked (rewritten, or another file put under its name) is not the
// one that passed, and waits for the next run.
bool PassesCheck(Run& run, int k, const std::string& hostFrom, const FileStat& before) {
  if (run.check.command.empty()) return true;
  if (!PassesUploadCheck(run, hostFrom, k)) {
    WriteBack(run, k);
    return false;
  }
  FileStat now = before;
  try {
    now = run.platform.fs.host().Stat(hostFrom);
  } catch (const RunError&) {
    // Not a change that was seen: the placing's own steps meet the failure and report it.
  }
  if (now.SameFile(before) && now.size == before.size && now.mtimeNs == before.mtimeNs &&
      now.ctimeNs == before.ctimeNs)
    return true;
  ReportNotReady(run, k);
  return false;
}

// With /DUP, an upload whose bytes an area already holds (or an upload placed before it) stays
// where it is, with its entry, like one whose name is taken there.
bool KeptAsDuplicate(Run& run, int k, const std::string& hostFrom,
                     const FileStat* known = nullptr) {
  std::optional<std::string> same = DuplicateOf(run, hostFrom, known);
  if (!same) return false;
  Report(run, PaddedName(run.entry.fileName) + "same as " + *same, kRed,
         MatchedDecision(run, Outcome::SameAs, k, run.match.bestArea));
  // Its description is not written into it: it would no longer be the same bytes.
  run.entry.archiveKind = ArchiveKind::None;
  WriteBack(run, k);
  return true;
}

// The move of one upload: recorded, linked (or copied and verified), listed in the area and
// reported; its old name is removed with the batch, once the list is on disk.
void MoveFile(Run& run, int k, DestArea& area) {
  const SourceArea& source = run.Source(k);
  DosFs& fs = run.platform.fs;
  FileSystem& host = fs.host();
  CurrentEntry& e = run.entry;
  const std::string name = PaddedName(e.fileName);
  // The upload's host path was found when its entry was read; the index tells whether its new
  // name is taken, so only an existing one needs an lstat of its own.
  std::string hostFrom = run.entryHost.empty() ? "" : run.entryHost, hostTo;
  FileStat before, there;
  bool resolved = run.trap.Run([&] {
    if (hostFrom.empty()) hostFrom = fs.Resolve(source.directory + e.fileName, EntryFreshness(run));
    // A name taken since the lookup only makes the no-replace link fail.
    DosFs::Resolved to = fs.ResolveWithKind(area.directory + e.fileName, EntryFreshness(run));
    hostTo = to.host;
    before = host.Stat(hostFrom);
    there = to.kind == FileKind::Missing ? FileStat{} : host.Stat(hostTo);
  });
  if (resolved && there.kind == FileKind::Regular) {
    if (EarlierMove(run, hostFrom, hostTo, before, there) ||
        LostCopy(run, k, hostFrom, hostTo, before, there)) {
      FinishEarlierMove(run, k, area, hostFrom, hostTo, before);
      return;
    }
    Report(run, name + "already exist in " + area.directory, kRed,
           MatchedDecision(run, Outcome::AlreadyExists, k, run.match.bestArea));
    WriteBack(run, k);
    return;
  }
  if (resolved && StillBeingWritten(run, hostFrom, before)) {
    ReportNotReady(run, k);
    return;
  }
  if (resolved && KeptAsDuplicate(run, k, hostFrom, &before)) return;
  if (resolved && !PassesCheck(run, k, hostFrom, before)) return;
  Intent i = NewIntent(run, Intent::Action::Move);
  i.sourceHost = hostFrom;
  i.destHost = hostTo;
  i.sourceSize = before.size;
  i.sourceMtimeNs = before.mtimeNs;
  i.source = FileId::Of(before);
  e.filePath = area.directory + e.fileName;
  PlanDiz(run, i, e.filePath);
  const std::string refused = resolved ? RefusedArchive(run, i, hostFrom, e.filePath) : "";
  bool linked = true;
  const int mark = run.trap.failures();
  std::string records = MakeRecords(e.lines);
  bool copied = resolved && PlanRecords(run, i, area.listFile, true, k, records) &&
                Record(run, i) &&
                run.trap.Run([&] { linked = CopyFileNoReplace(host, hostFrom, hostTo); });
  if (!copied) {
    if (run.sort.Failed()) return;
    ReportFailure(run, name + "could not be moved to " + area.directory,
                  CauseSince(run, mark, ListRefusal(run, area)),
                  MatchedDecision(run, Outcome::CouldNotBeMoved, k, run.match.bestArea));
    WriteBack(run, k);
    return;
  }
  KillPoint("move:linked");
  // A copy took time, in which the upload could have grown; a second name is the file itself.
  FileStat after = before;
  if (!linked) run.trap.Run([&] { after = host.Stat(hostFrom); });
  if (after.size != before.size || after.mtimeNs != before.mtimeNs ||
      after.ctimeNs != before.ctimeNs) {
    UndoCopy(run, hostTo, after, linked);
    ReportNotReady(run, k);
    return;
  }
  if (!AppendPlanned(run, i)) {
    UndoCopy(run, hostTo, after, linked);
    ReportFailure(run, name + "could not be moved to " + area.directory,
                  CauseSince(run, mark, ListRefusal(run, area)),
                  MatchedDecision(run, Outcome::CouldNotBeMoved, k, run.match.bestArea));
    WriteBack(run, k);
    return;
  }
  KillPoint("move:listed");
  ++run.counts.moved;
  Received(run, area);
  Report(run, PlacedLine(run, name, " moved to ", area.directory), kGreen,
         MatchedDecision(run, Outcome::Moved, k, run.match.bestArea));
  if (!refused.empty()) Report(run, refused, kRed, RefusedDecision(run));
  // Without /DUP nothing takes note: the area's name of the upload is not made for nobody.
  if (run.duplicates)
    NotePlaced(run, hostFrom, before, hostTo, area.directory + posix::BaseName(hostTo));
  run.sort.batch->DirectoryChanged(posix::DirName(hostTo));
  // A copy waits for its batch like a link: what a writer nobody could see adds to the upload
  // meanwhile is found before its old name goes, and the move is taken back.
  run.sort.batch->Add(
      {std::move(i), k, e.fileName, std::move(records), !linked, after, e.filePath});
}

// A retained upload is checked where it lies, which it was found at when its entry was read.
bool RetainedPassesCheck(Run& run, int k, const DestArea& area) {
  if (run.check.command.empty()) return true;
  const CurrentEntry& e = run.entry;
  std::string hostPath = run.entryHost;
  FileStat before;
  const int mark = run.trap.failures();
  if (!run.trap.Run([&] {
        if (hostPath.empty()) hostPath = run.platform.fs.Resolve(e.filePath, EntryFreshness(run));
        before = run.platform.fs.host().Stat(hostPath);
      })) {
    ReportFailure(run, PaddedName(e.fileName) + "could not be listed in " + area.listFile,
                  CauseSince(run, mark, ""));
    WriteBack(run, k);
    return false;
  }
  return PassesCheck(run, k, hostPath, before);
}

void RetainFile(Run& run, int k, DestArea& area) {
  const SourceArea& source = run.Source(k);
  CurrentEntry& e = run.entry;
  e.filePath = source.directory + e.fileName;
  std::string host = run.entryHost;
  FileStat upload;
  if (run.options.findDuplicates)
    run.trap.Run([&] {
      if (host.empty()) host = run.platform.fs.Resolve(e.filePath, EntryFreshness(run));
      upload = run.platform.fs.host().Stat(host);
    });
  if (upload.kind == FileKind::Regular && KeptAsDuplicate(run, k, host, &upload)) return;
  if (!RetainedPassesCheck(run, k, area)) return;
  Intent i = NewIntent(run, Intent::Action::Retain);
  PlanDiz(run, i, e.filePath);
  const int mark = run.trap.failures();
  if (!RecordAndAppend(run, i, area.listFile, true, k)) {
    if (run.sort.Failed()) return;
    ReportFailure(run, PaddedName(e.fileName) + "could not be listed in " + area.listFile,
                  CauseSince(run, mark, ListRefusal(run, area)),
                  MatchedDecision(run, Outcome::CouldNotBeListed, k, run.match.bestArea));
    WriteBack(run, k);
    return;
  }
  ++run.counts.retained;
  Received(run, area);
  Report(run, PlacedLine(run, PaddedName(e.fileName), " retained in ", area.directory), kGreen,
         MatchedDecision(run, Outcome::Retained, k, run.match.bestArea));
  if (run.duplicates) NotePlaced(run, host, upload, host, area.directory + posix::BaseName(host));
  WriteIntentDiz(run, i, false);
}

void PlaceFile(Run& run, int k) {
  DestArea& area = run.Dest(run.match.bestArea);
  const SourceArea& source = run.Source(k);
  ++area.placedCount;
  if (!area.refusal.empty()) {
    ReportFailure(
        run, PaddedName(run.entry.fileName) + "could not be moved to " + area.directory,
        "file area " + std::to_string(run.match.bestArea) + " is not used: " + area.refusal,
        MatchedDecision(run, Outcome::CouldNotBeMoved, k, run.match.bestArea));
    WriteBack(run, k);
    return;
  }
  if (source.directory != area.directory) {
    MoveFile(run, k, area);
  } else {
    RetainFile(run, k, area);
  }
}

}  // namespace

void WriteBack(Run& run, int k) {
  const SourceArea& a = run.Source(k);
  run.entry.filePath = a.directory + run.entry.fileName;
  Intent i = NewIntent(run, Intent::Action::WriteBack);
  PlanDiz(run, i, run.entry.filePath);
  const int mark = run.trap.failures();
  if (!RecordAndAppend(run, i, a.listFile, false, k)) {
    if (run.sort.Failed()) return;
    // Only temp.kvr still holds the entry now; it must survive the area, and the journal says so.
    run.sort.entryUnlisted = true;
    Record(run, NewIntent(run, Intent::Action::Keep));
    ReportFailure(run,
                  PaddedName(run.entry.fileName) + "could not be written back to " + a.listFile,
                  CauseSince(run, mark, "the list ends in a torn line"),
                  EntryDecision(run, Outcome::CouldNotBeWrittenBack, k));
    return;
  }
  if (!run.entryFailed) ++run.counts.left;
  WriteIntentDiz(run, i, false);
}

bool WriteBackLines(Run& run, int k, const std::vector<std::string>& lines) {
  const SourceArea& a = run.Source(k);
  Intent i = NewIntent(run, Intent::Action::WriteBack);
  std::string listHost, bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  if (!run.trap.Run([&] {
        listHost = run.platform.fs.Resolve(a.listFile);
        i.append = run.sort.lists->Plan(listHost, bytes);
      }))
    return false;
  return Record(run, i) && AppendPlanned(run, i);
}

void SkipEntry(Run& run) {
  Record(run, NewIntent(run, Intent::Action::Skip));
}

namespace {

bool IsArea(const Run& run, int area) {
  return area >= 1 && area <= static_cast<int>(run.dests.size());
}

// The operator chooses the area; false when that settled the entry (it goes back to the source
// list), true when the choice is to be tried like a match. A number that names no area is refused
// like 0: the question comes again, and nothing is looked up for it.
bool AskOperator(Run& run, int k) {
  AreaAnswer answer = AskTheOperator(run, [&] { return run.View().AskArea(); });
  const bool typed = answer.length > 0;
  // Nothing typed takes the default area; without one it is the same as Esc.
  if (answer.exitKey == keys::kEsc || (!typed && run.options.defaultArea <= 0)) return false;
  int area = typed ? ReadNumber(answer.text.substr(0, static_cast<size_t>(answer.length)))
                   : run.options.defaultArea;
  run.match.bestArea = area;
  run.match.bestCount = kForcedCount;
  if (!IsArea(run, area)) return true;
  DestArea& chosen = run.Dest(area);
  if (run.Source(k).directory != chosen.directory) return true;
  ++chosen.placedCount;
  run.View().PlacedCountShown(area);
  return false;
}

}  // namespace

void PlaceEntry(Run& run, int k) {
  const MatchResult& m = run.match;
  for (;;) {
    if (run.options.waitBeforeDecision)
      AskTheOperator(run, [&] { return run.View().WaitForEnter(); });
    if (IsArea(run, m.bestArea) && m.bestCount >= run.options.lowestLimit) {
      PlaceFile(run, k);
      return;
    }
    if (!run.options.controlling) {
      const SourceArea& source = run.Source(k);
      Report(run, "Insufficient matches to move " + source.directory + run.entry.fileName, kRed,
             MatchedDecision(run, Outcome::WrittenBack, k, 0));
      WriteBack(run, k);
      return;
    }
    if (!AskOperator(run, k)) {
      WriteBack(run, k);
      return;
    }
  }
}

void PauseAfterEntry(Run& run) {
  if (!run.options.pauseAfterEntry || !run.options.controlling) return;
  run.View().Refresh();
  run.platform.clock.Sleep(1.0);
}

}  // namespace kovra
