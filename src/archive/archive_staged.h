#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_journal.h"
#include "archive/archive_replacement.h"
#include "platform/filesystem.h"
#include "platform/runerror.h"

namespace kovra::archive_internal {

// A FILE_ID.DIZ rewrite made ready and not yet seen by anyone: the new tail of an archive, to be
// written in place behind a redo journal, or a complete new file, to be renamed over it.
struct StagedDiz {
  std::optional<TailRewrite> inPlace;
  std::unique_ptr<ReplacementFile> replacement;
  FileStat old;  // of the archive, whose mode and owner the new file takes

  // The archive's path, which the rewrite holds.
  const std::string& Path() const { return inPlace ? inPlace->archivePath : replacement->Target(); }
};

// Makes `staged` visible on its own, with the flushes of a single rewrite; the redo journal of an
// in-place rewrite goes into `stateDir`.
void CommitAlone(FileSystem& fs, const std::string& stateDir, StagedDiz& staged);

// Makes rewrites visible together (each replacement sealed already), with flushes that all of
// them share, in the order a power loss needs:
// 1. one journal (in `stateDir`) per directory of in-place rewrites; the journals and the new
//    files flushed;
// 2. the new tails written in place, the new files renamed over their archives;
// 3. those archives and directories flushed; only then the journals removed.
// When a shared flush fails, each file is flushed on its own to tell whose it was. Returns, by
// the index of the rewrite, the failures that stopped rewrites (every other one is written): such
// an archive is as it was, or its journal stays for the next run's replay to finish it.
std::map<size_t, RunError> CommitTogether(FileSystem& fs, const std::string& stateDir,
                                          std::vector<StagedDiz>& staged);

}  // namespace kovra::archive_internal
