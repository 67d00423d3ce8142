#include "run/movebatch.h"

#include <map>

#include "platform/killpoint.h"
#include "platform/posix.h"
#include "run/descriptions.h"
#include "run/jsonreport.h"
#include "run/listformat.h"
#include "run/listwriter.h"
#include "run/report.h"
#include "run/runstate.h"

namespace kovra {

namespace {

// Whether the description of `r` is written, or may count as written, as WriteDiz would say.
// `verdict` is the trap's answer to the job's failure, asked once for all the jobs of the batch
// that one shared failure (its flush, its journal) stopped: true to try the job again alone.
bool Settle(Run& run, const DizJob& job, const PendingRemoval& r, bool verdict) {
  switch (job.outcome) {
    case DizJob::Outcome::Written:
      KillPoint("diz:written");
      return true;
    case DizJob::Outcome::Damaged:
      Report(run,
             PaddedName(r.fileName) + "has no new FILE_ID.DIZ: " +
                 WithDosPath(job.error->what(), job.hostPath, r.dizDos),
             kRed, FileDecision(run, Outcome::NoNewDiz, 0, r.fileName, r.records, r.dizDos));
      return true;
    case DizJob::Outcome::Failed:
    case DizJob::Outcome::NotTried:
      break;
  }
  if (job.error && !verdict) {
    ReportFailure(run,
                  PaddedName(r.fileName) + "has no new FILE_ID.DIZ: " +
                      WithDosPath(job.error->what(), job.hostPath, r.dizDos),
                  "", FileDecision(run, Outcome::NoNewDiz, 0, r.fileName, r.records, r.dizDos));
    return false;
  }
  return WriteDiz(run, job.kind, job.hostPath, job.diz, r.fileName, r.dizDos, true);
}

// The descriptions of moves whose old names are gone, written into their archives together so
// that they share their flushes.
void WriteDescriptions(Run& run, const std::vector<const PendingRemoval*>& removed) {
  auto written = [&](uint64_t seq) {
    if (run.sort.journal) run.trap.Run([&] { run.sort.journal->Done(seq, DoneStep::DizWritten); });
  };
  std::vector<DizJob> jobs;
  std::vector<const PendingRemoval*> owners;
  for (const PendingRemoval* r : removed) {
    const Intent& i = r->move;
    if (i.dizKind == ArchiveKind::None) continue;
    // Nothing to write counts as written, as in WriteDiz.
    if (i.dizText.empty()) {
      written(i.seq);
      continue;
    }
    jobs.push_back({i.dizKind, i.dizHost, i.dizText, ArchiveOrigin::JustMovedIn, {}, {}});
    owners.push_back(r);
  }
  if (jobs.empty()) return;
  run.platform.archives.PutDizBatch(jobs);
  // The batch's try was each job's first one; a failure that several jobs share is one failure.
  std::map<std::string, bool> verdicts;
  for (size_t k = 0; k < jobs.size(); ++k) {
    bool verdict = true;
    if (jobs[k].outcome == DizJob::Outcome::Failed && jobs[k].error) {
      auto [at, fresh] = verdicts.try_emplace(jobs[k].error->what(), false);
      if (fresh) at->second = run.trap.RetryAfter(*jobs[k].error);
      verdict = at->second;
    }
    if (Settle(run, jobs[k], *owners[k], verdict)) written(owners[k]->move.seq);
  }
}

// Whether the upload is still what was moved: a writer that the system could not show may have
// added to it since. A copy is then not the whole upload; a second name is, but a writer that
// opens the old name for each chunk would make a new file there once it is gone, and the
// upload would be split in two.
bool StillAsMoved(Run& run, const PendingRemoval& r) {
  FileStat now;
  run.trap.Run([&] { now = run.platform.fs.host().Stat(r.move.sourceHost); });
  const FileStat& then = r.copiedFrom;
  if (!r.copied) {
    // Gone already: there is no writer's file to keep, and the removal says what happened. A
    // move that an earlier run began has nothing of this run's to compare with. The link itself
    // changed the ctime, so size and mtime tell.
    if (now.kind == FileKind::Missing || then.kind == FileKind::Missing) return true;
    return now.SameFile(then) && now.size == then.size && now.mtimeNs == then.mtimeNs;
  }
  if (!now.SameFile(then) || now.size != then.size || now.mtimeNs != then.mtimeNs ||
      now.ctimeNs != then.ctimeNs)
    return false;
  // A writer that opened the upload since its copy and has not written yet would write after
  // the old name is gone. The file itself is asked: the index's answer is as of the lookup,
  // which was long before.
  WriterCheck check = WriterCheck::Unknown;
  run.trap.Run([&] { check = run.platform.fs.host().CheckWriters(r.move.sourceHost); });
  return check != WriterCheck::HasWriter;
}

// Takes the entry that `a` appended out of its list, wherever it stands: the entries of a batch
// are checked long after later ones (this run's, or a board program's) were appended behind them.
// What stands behind it moves up in place, so that the list stays the file whose length the
// journal marked before the batch: after a kill in the middle the next run cuts it back to that
// mark and writes again what the journal's records account for. False when the entry is not
// where it was written. `movedUp` holds, by list, how far the entries taken out of it before in
// this pass moved what stood behind them: the batch's entries lie in the order they were
// appended, so each later one stands that much nearer the start.
bool TakeOut(Run& run, const ListAppend& appended, std::map<std::string, uint64_t>& movedUp) {
  ListAppend a = appended;
  uint64_t& moved = movedUp[a.listHost];
  if (moved > a.offset) return false;
  a.offset -= moved;
  if (run.sort.lists->TakeBack(a)) {  // it was the last thing in the list
    moved += a.bytes.size();
    return true;
  }
  FileSystem& host = run.platform.fs.host();
  // A line end written before the entry ends the line before it, which stays.
  const size_t lead = a.bytes.find_first_not_of("\r\n");
  FileStat st = host.Stat(a.listHost);
  const uint64_t end = a.offset + a.bytes.size();
  if (lead == std::string::npos || st.kind != FileKind::Regular || st.size < end ||
      host.ReadAt(a.listHost, a.offset, a.bytes.size()) != a.bytes)
    return false;
  const std::string behind = host.ReadAt(a.listHost, end, static_cast<size_t>(st.size - end));
  const uint64_t start = a.offset + lead;
  auto out = host.OpenWrite(a.listHost, WriteMode::Existing);
  try {
    out->WriteAt(start, behind);
    out->Truncate(start + behind.size());
  } catch (const RunError&) {
    // Rolls back: the list as it was, or, when even that fails, no more appends to it.
    try {
      out->WriteAt(start, a.bytes.substr(lead) + behind);
    } catch (const RunError&) {
      run.brokenLists.insert(a.listHost);
    }
    throw;
  }
  moved += a.bytes.size() - lead;
  return true;
}

// The new name goes again (a copy, or the upload's second name), and so does its entry in the
// area's list: the upload stays with its entry where it was. The lists and directories this
// changed are in `changed`, to be flushed before the journal lets the move go.
void TakeBackMove(Run& run, const PendingRemoval& r, std::set<std::string>& changed,
                  std::map<std::string, uint64_t>& movedUp) {
  FileSystem& host = run.platform.fs.host();
  const Intent& i = r.move;
  run.trap.Run([&] {
    FileStat made = host.Stat(i.destHost);
    if (made.kind != FileKind::Regular) return;
    // Only the file this move made: the copy, or the upload itself under its second name.
    bool ours = r.copied ? made.size == r.copiedFrom.size && !made.SameFile(r.copiedFrom)
                         : made.SameFile(host.Stat(i.sourceHost));
    if (ours) host.Remove(i.destHost);
  });
  changed.insert(posix::DirName(i.destHost));
  run.trap.Run([&] { TakeOut(run, i.append, movedUp); });
  changed.insert(i.append.listHost);
  const SourceArea& a = run.Source(r.sourceArea);
  Report(run, PaddedName(r.fileName) + "is still being uploaded, left in " + a.directory, kRed,
         FileDecision(run, Outcome::StillBeingUploaded, r.sourceArea, r.fileName, r.records,
                      r.dizDos));
  if (!run.trap.Run([&] {
        AppendToList(run.platform.fs, a.listFile, r.records);
        changed.insert(run.platform.fs.Resolve(a.listFile));
      }))
    run.sort.entryUnlisted = true;
}

// Whether the directory of `path`, as posix::DirName names it, is in `dirs` already: looked up
// by a view of the path, without a copy of it.
bool InDirectoryOf(const std::set<std::string, std::less<>>& dirs, const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return dirs.count(posix::DirName(path)) != 0;
  return dirs.count(std::string_view(path).substr(0, slash)) != 0;
}

}  // namespace

void MoveBatch::Add(PendingRemoval removal) {
  pendingHosts_.insert(removal.move.sourceHost);
  removals_.push_back(std::move(removal));
}

void MoveBatch::RemoveSources(Run& run) {
  FileSystem& host = run.platform.fs.host();
  std::set<std::string, std::less<>> sourceDirectories;
  std::vector<const PendingRemoval*> removed;
  std::set<std::string> takenBack;          // lists and directories that taking moves back changed
  std::map<std::string, uint64_t> movedUp;  // by list: what taking entries out of it removed
  for (const PendingRemoval& r : removals_) {
    const Intent& i = r.move;
    if (!StillAsMoved(run, r)) {
      TakeBackMove(run, r, takenBack, movedUp);
      continue;
    }
    if (run.trap.Run([&] { host.Remove(i.sourceHost); })) {
      if (run.sort.journal)
        run.trap.Run([&] { run.sort.journal->Done(i.seq, DoneStep::SourceRemoved); });
      // A batch's uploads mostly share one directory: it is named once, not once per upload.
      if (!InDirectoryOf(sourceDirectories, i.sourceHost))
        sourceDirectories.insert(posix::DirName(i.sourceHost));
      KillPoint("move:unlinked");
      removed.push_back(&r);
      continue;
    }
    // The upload now lies in both areas: list it in the one it stays in too, so that nothing is
    // unlisted, and keep the move in the journal for the next run to finish.
    carried_.push_back(i);
    const SourceArea& a = run.Source(r.sourceArea);
    ReportFailure(run, PaddedName(r.fileName) + "could not be removed from " + a.directory,
                  run.trap.lastCause(),
                  FileDecision(run, Outcome::CouldNotBeRemoved, r.sourceArea, r.fileName, r.records,
                               r.dizDos));
    bool listed = run.trap.Run([&] { AppendToList(run.platform.fs, a.listFile, r.records); });
    if (!listed) run.sort.entryUnlisted = true;
  }
  WriteDescriptions(run, removed);
  for (const std::string& dir : sourceDirectories) run.trap.Run([&] { host.SyncDirectory(dir); });
  // A move taken back is on the disk before the checkpoint forgets it: else a power cut could
  // keep the entry in the area with no file, and the upload in its own area with no entry.
  if (!takenBack.empty()) {
    run.trap.Run([&] {
      std::vector<std::string> files, directories;
      for (const std::string& path : takenBack)
        (host.Kind(path) == FileKind::Directory ? directories : files).push_back(path);
      host.SyncTogether(files, directories);
    });
  }
}

namespace {

// The marks of the lists this area appended to hold only until another area appends to them:
// once they are on the disk with the records that account for them, they are let go. When that
// cannot be known, nothing else of this run appends to them.
void ReleaseMarks(Run& run, bool synced) {
  if (!run.sort.journal) return;
  if (synced && run.trap.Run([&] { run.sort.journal->ReleaseMarks(); })) return;
  for (const std::string& list : run.sort.journal->MarkedLists()) run.brokenLists.insert(list);
}

}  // namespace

void MoveBatch::Flush(Run& run, uint64_t resume) {
  FileSystem& host = run.platform.fs.host();
  // Nothing is removed before what records its new place is durable; a flush that fails leaves
  // every upload of the batch under both names, which the next run recognises and finishes.
  std::string why;
  bool synced = true;
  // The intents first, then the new names, then the entries that name them: whatever a cut
  // keeps, the next run finds the intent of every name and entry it finds.
  if (run.sort.journal) synced = run.trap.Run(why, [&] { run.sort.journal->Sync(); }) && synced;
  for (const std::string& list : lists_) directories_.insert(posix::DirName(list));  // new lists
  for (const std::string& dir : directories_)
    synced = run.trap.Run(why, [&] { host.SyncDirectory(dir); }) && synced;
  for (const std::string& list : lists_)
    synced = run.trap.Run(why, [&] { run.sort.lists->Sync(list); }) && synced;
  WriteHeldLines(run);
  if (run.log) run.trap.Run([&] { run.log->Sync(); });
  SyncDecisions(run);
  bool durable = synced && !run.sort.Failed();
  if (!durable) {
    if (!run.sort.Failed()) run.sort.failure = "a flush failed: " + why;
    ReleaseMarks(run, synced);
    removals_.clear();
    pendingHosts_.clear();
    lists_.clear();
    directories_.clear();
    return;
  }
  RemoveSources(run);
  WriteHeldDecisions(run);
  // An entry that no list would take is recorded only in the journal: it must stay there.
  bool checkpointed = false;
  if (run.sort.journal && !run.sort.entryUnlisted)
    checkpointed = run.trap.Run([&] { run.sort.journal->Checkpoint(resume, carried_); });
  if (!checkpointed) ReleaseMarks(run, true);
  removals_.clear();
  pendingHosts_.clear();
  lists_.clear();
  directories_.clear();
}

}  // namespace kovra
