#include "run/place.h"

#include "platform/commands.h"
#include "run/driver.h"
#include "run/listwriter.h"
#include "run/scan.h"

namespace kovra {

void WriteBack(Run& run, int k) {
  const SourceArea& a = run.sources[static_cast<size_t>(k - 1)];
  run.entry.filePath = a.directory + run.entry.fileName;
  if (!AppendEntry(run, a.listFile)) {
    // Only temp.kvr still holds the entry now; it must survive the area.
    run.entryUnlisted = true;
    return;
  }
  RewriteDiz(run);
}

namespace {

std::string ResultText(const Run& run) {
  if (run.match.bestCount >= kForcedCount)
    return run.options.controlling ? " by manual choice!" : " by default!";
  return " with " + std::to_string(run.match.bestCount) + " matches!";
}

// Copies the file into the area, lists it there, and only then removes it from the source, so
// that at every moment the file is named by some list.
void MoveFile(Run& run, int k, DestArea& area) {
  const SourceArea& source = run.sources[static_cast<size_t>(k - 1)];
  DosFs& fs = run.platform.fs;
  CurrentEntry& e = run.entry;
  const std::string from = source.directory + e.fileName;
  const std::string to = area.directory + e.fileName;
  const std::string name = PaddedName(e.fileName);
  // Resolved once: a name missing from a large directory costs a listing of it.
  std::string hostTo;
  bool resolved = run.trap.Run([&] { hostTo = fs.Resolve(to); });
  if (resolved && fs.host().Kind(hostTo) == FileKind::Regular) {
    Report(run, name + "already exist in " + area.directory, kRed);
    WriteBack(run, k);
    return;
  }
  if (!resolved || !run.trap.Run([&] { CopyFileNoReplace(fs.host(), fs.Resolve(from), hostTo); })) {
    Report(run, name + "could not be moved to " + area.directory, kRed);
    WriteBack(run, k);
    return;
  }
  e.filePath = to;
  Report(run, name + " moved to " + area.directory + ResultText(run), kGreen);
  if (!AppendEntry(run, area.listFile)) {
    // The copy is not listed anywhere: take it back; the upload stays and is listed where it was.
    run.trap.Run([&] { fs.host().Remove(hostTo); });
    Report(run, name + "could not be moved to " + area.directory, kRed);
    WriteBack(run, k);
    return;
  }
  run.trap.Run([&] { fs.Remove(from); });
  RewriteDiz(run);
}

void PlaceFile(Run& run, int k) {
  DestArea& area = run.dests[static_cast<size_t>(run.match.bestArea - 1)];
  const SourceArea& source = run.sources[static_cast<size_t>(k - 1)];
  ++area.placedCount;
  if (source.directory != area.directory) {
    MoveFile(run, k, area);
    return;
  }
  run.entry.filePath = source.directory + run.entry.fileName;
  Report(run, PaddedName(run.entry.fileName) + " retained in " + area.directory + ResultText(run),
         kGreen);
  if (!AppendEntry(run, area.listFile)) {
    WriteBack(run, k);
    return;
  }
  RewriteDiz(run);
}

}  // namespace

void PlaceEntry(Run& run, int k) {
  if (run.options.Has("/SLOO")) run.View().WaitForEnter();
  const MatchResult& m = run.match;
  bool isArea = m.bestArea >= 1 && m.bestArea <= static_cast<int>(run.dests.size());
  if (isArea && m.bestCount >= run.options.lowestLimit) {
    PlaceFile(run, k);
    return;
  }
  const SourceArea& source = run.sources[static_cast<size_t>(k - 1)];
  Report(run, "Insufficient matches to move " + source.directory + run.entry.fileName, kRed);
  WriteBack(run, k);
}

void PauseAfterEntry(Run& run) {
  if (!run.options.Has("/SLO") || !run.options.controlling) return;
  run.View().Refresh();
  run.platform.clock.Sleep(1.0);
}

}  // namespace kovra
