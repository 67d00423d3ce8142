#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/filesystem.h"

namespace kovra {

// Bytes to put at the end of a list: `bytes` at `offset`, which is the list's length before, or
// the place of the closing Ctrl-Z that the bytes replace.
struct ListAppend {
  std::string listHost;
  uint64_t offset = 0;
  std::string bytes;
  bool overEndMark = false;  // written over a closing Ctrl-Z rather than after the last byte
};

// What one entry of a source list does to the board, recorded before it is done, so that the next
// run can tell how far a killed run got and finish it: every step can be recognised afterwards
// (the list holds the bytes at their offset, the upload is one file under two names, ...).
struct Intent {
  // Keep: the entry could go to no list; it goes back into the list when the area is recovered.
  enum class Action : uint8_t {
    Skip = 0,
    WriteBack = 1,
    Retain = 2,
    Move = 3,
    Merge = 4,
    Keep = 5
  };
  Action action = Action::Skip;
  uint64_t seq = 0;
  uint64_t tempStart = 0;  // the entry's bytes in the temporary list
  uint64_t tempEnd = 0;
  ListAppend append;
  // A move: the upload's two host paths, and what it was when the move began.
  std::string sourceHost;
  std::string destHost;
  uint64_t sourceSize = 0;
  int64_t sourceMtimeNs = 0;
  // FILE_ID.DIZ to write into the archive at dizHost afterwards (kind None: no rewrite).
  ArchiveKind dizKind = ArchiveKind::None;
  std::string dizHost;
  std::string dizText;
};

// A step of an intent that has been done.
enum class DoneStep : uint8_t { SourceRemoved = 1, DizWritten = 2 };

// What a journal file holds: the temporary list it belongs to, how far the run is known to have
// got for good, and the intents since.
struct JournalContents {
  uint64_t tempDevice = 0;
  uint64_t tempInode = 0;
  uint64_t resume = 0;  // every entry before this offset of the temporary list is finished
  std::vector<Intent> intents;
  std::vector<std::pair<uint64_t, DoneStep>> done;

  bool IsDone(uint64_t seq, DoneStep step) const;
};

// Reads a journal; a record cut short by a kill ends it. Nothing when the file is missing or is
// no journal.
std::optional<JournalContents> ReadJournal(FileSystem& fs, const std::string& host);

// The journal of one source area while it is sorted: one header, rewritten in place, then one
// record per intent and per finished step. Nothing is flushed here: a kill loses nothing that the
// kernel has been given.
class AreaJournal {
 public:
  // Creates (or empties) the journal at `host` for the temporary list with `temp`'s identity.
  AreaJournal(FileSystem& fs, std::string host, const FileStat& temp);

  void Record(const Intent& intent);
  // A finished step; it reaches the file with the next record or checkpoint, since a lost one
  // only makes the next run do that step once more, which changes nothing.
  void Done(uint64_t seq, DoneStep step);
  // Everything before `resume` is finished for good: the records since can go.
  void Checkpoint(uint64_t resume);
  // After a record could not be written: the journal is made unreadable (emptied, or removed),
  // never throwing.
  void Invalidate() noexcept;
  const std::string& host() const { return host_; }

 private:
  void WriteHeader();

  FileSystem& fs_;
  std::string host_;
  std::unique_ptr<OutputFile> file_;
  std::string done_;  // records of finished steps, written with the next record
  uint64_t device_;
  uint64_t inode_;
  uint64_t resume_ = 0;
  uint64_t end_ = 0;
};

std::string EncodeIntent(const Intent& intent);
bool DecodeIntent(std::string_view payload, Intent& intent);

}  // namespace kovra
