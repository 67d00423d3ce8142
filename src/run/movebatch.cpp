#include "run/movebatch.h"

#include "platform/killpoint.h"
#include "platform/posix.h"
#include "run/driver.h"
#include "run/listwriter.h"
#include "run/runstate.h"
#include "run/scan.h"

namespace kovra {

void MoveBatch::Add(PendingRemoval removal) {
  pendingHosts_.insert(removal.move.sourceHost);
  removals_.push_back(std::move(removal));
}

void MoveBatch::RemoveSources(Run& run) {
  FileSystem& host = run.platform.fs.host();
  std::set<std::string> sourceDirectories;
  for (const PendingRemoval& r : removals_) {
    const Intent& i = r.move;
    if (run.trap.Run([&] { host.Remove(i.sourceHost); })) {
      if (run.journal) run.trap.Run([&] { run.journal->Done(i.seq, DoneStep::SourceRemoved); });
      sourceDirectories.insert(posix::DirName(i.sourceHost));
      KillPoint("move:unlinked");
      if (WriteDiz(run, i.dizKind, i.dizHost, i.dizText, r.fileName, true) && run.journal &&
          i.dizKind != ArchiveKind::None)
        run.trap.Run([&] { run.journal->Done(i.seq, DoneStep::DizWritten); });
      continue;
    }
    // The upload now lies in both areas: list it in the one it stays in too, so that nothing is
    // unlisted, and keep the move in the journal for the next run to finish.
    carried_.push_back(i);
    const SourceArea& a = run.sources[static_cast<size_t>(r.sourceArea - 1)];
    Report(run, PaddedName(r.fileName) + "could not be removed from " + a.directory, kRed);
    bool listed = run.trap.Run([&] { AppendToList(run.platform.fs, a.listFile, r.records); });
    if (!listed) run.entryUnlisted = true;
  }
  for (const std::string& dir : sourceDirectories) run.trap.Run([&] { host.SyncDirectory(dir); });
}

void MoveBatch::Flush(Run& run, uint64_t resume) {
  FileSystem& host = run.platform.fs.host();
  for (const std::string& list : lists_) run.trap.Run([&] { run.lists->Sync(list); });
  for (const std::string& dir : directories_) run.trap.Run([&] { host.SyncDirectory(dir); });
  if (run.log) run.trap.Run([&] { run.log->Sync(); });
  RemoveSources(run);
  // An entry that no list would take is recorded only in the journal: it must stay there.
  if (run.journal && !run.entryUnlisted)
    run.trap.Run([&] {
      run.journal->Checkpoint(resume);
      for (const Intent& i : carried_) run.journal->Record(i);
    });
  removals_.clear();
  pendingHosts_.clear();
  lists_.clear();
  directories_.clear();
}

}  // namespace kovra
