#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/filesystem.h"
#include "run/journal.h"

namespace kovra {

struct Run;

// A moved upload whose old name is removed only once the list that names it in its new area is
// on disk for good: removing it earlier could lose the upload to a power cut.
// Its FILE_ID.DIZ is written once the old name is gone: until then the two names are one file,
// which is how the next run recognises the move.
struct PendingRemoval {
  Intent move;
  int sourceArea = 0;
  std::string fileName;
  std::string records;  // the entry, to list it where it stays if its old name cannot go
  bool copied = false;  // the new name is a copy, not the upload itself
  FileStat copiedFrom;  // what the upload was when it had been copied or linked
  std::string dizDos;   // the archive's DOS path in its area, for the lines about it
};

// The moves, list appends and directory changes since the last time they were made durable.
// Flushing a whole batch at once costs a few fsyncs per thousand entries instead of two per move.
class MoveBatch {
 public:
  static constexpr size_t kMaxPending = 4096;

  // Moves whose old names could not be removed: kept in the journal for the next run.
  bool Carries() const { return !carried_.empty(); }

  bool IsPending(const std::string& sourceHost) const {
    return pendingHosts_.count(sourceHost) != 0;
  }
  bool Full() const { return removals_.size() >= kMaxPending; }
  bool Empty() const { return removals_.empty() && lists_.empty() && directories_.empty(); }

  void Add(PendingRemoval removal);
  void ListWritten(const std::string& listHost) { lists_.insert(listHost); }
  void DirectoryChanged(const std::string& directoryHost) { directories_.insert(directoryHost); }

  // Flushes the lists, the directories and the log, removes the held sources, and tells the
  // journal that everything before `resume` in the temporary list is finished for good.
  void Flush(Run& run, uint64_t resume);

 private:
  void RemoveSources(Run& run);

  std::vector<PendingRemoval> removals_;
  std::vector<Intent> carried_;
  std::unordered_set<std::string> pendingHosts_;
  std::set<std::string> lists_;
  std::set<std::string> directories_;
};

}  // namespace kovra
