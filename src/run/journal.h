#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/filesystem.h"

namespace kovra {

// A file's identity: its device and inode; empty for no file.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;

  static FileId Of(const FileStat& st) {
    return st.kind == FileKind::Missing ? FileId{} : FileId{st.device, st.inode};
  }
  bool Empty() const { return device == 0 && inode == 0; }
  bool Is(const FileStat& st) const {
    return !Empty() && st.kind == FileKind::Regular && st.device == device && st.inode == inode;
  }
  bool operator==(const FileId&) const = default;
};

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
  FileId source;
  // FILE_ID.DIZ to write into the archive at dizHost afterwards (kind None: no rewrite).
  ArchiveKind dizKind = ArchiveKind::None;
  std::string dizHost;
  std::string dizText;
};

// A list's length, and which file it was, before the first append of a batch to it: durable
// before that append's bytes go in, so that whatever stands after it and no surviving record
// accounts for (what a cut kept of an append whose record it lost) can be cut away.
struct ListMark {
  std::string listHost;
  uint64_t length = 0;
  FileId id;  // empty when the list did not exist yet
};

// The length of a mark that was let go: nothing of the list is cut.
constexpr uint64_t kReleasedMark = ~uint64_t{0};

// A step of an intent that has been done.
enum class DoneStep : uint8_t { SourceRemoved = 1, DizWritten = 2 };

// What a journal belongs to: the board's configuration and the area's list, as absolute host
// paths. A journal bound to anything else is another board's or another area's.
struct JournalBinding {
  std::string configuration;
  std::string list;
  bool operator==(const JournalBinding&) const = default;
};

// What an area's journal holds: the files of the area that Kovra made (so that a file of the
// same name that a caller uploaded is never taken for one), how far the run is known to have got
// for good, and the intents since.
struct JournalContents {
  JournalBinding binding;
  FileId temp;                    // the temporary list while the area is sorted; empty at rest
  uint64_t resume = 0;            // every entry before this offset of it is finished
  FileId stoppedNew, stoppedOld;  // the stop files of an operator's stop
  FileId backup;                  // the backup of the list that the last finished sort left
  // A recovery put the area back after a cut that may have taken the journal's last records:
  // until a sort of the area ends normally, a copy in an area with the upload's bytes is one
  // of its moves.
  bool uncertain = false;
  std::vector<Intent> intents;
  std::vector<std::pair<uint64_t, DoneStep>> done;
  std::vector<ListMark> marks;  // in the order recorded
  bool cutShort = false;        // the records end in a torn or damaged one: later ones may be lost
  uint64_t validEnd = 0;        // the offset after the last whole record

  bool IsDone(uint64_t seq, DoneStep step) const;
};

// The largest journal that is read: a batch of moves records far less.
constexpr uint64_t kMaxJournalBytes = uint64_t{64} << 20;

// Reads the journal at `host`. Nothing when there is none; nothing, with the reason in `problem`,
// when the file is not a journal of Kovra's, is too large, or is bound to another board or list.
std::optional<JournalContents> ReadJournal(FileSystem& fs, const std::string& host,
                                           const JournalBinding& binding, std::string& problem);

// When an area's journal writes its records. A dry run's records are read by nobody while their
// area is sorted (what reads a journal reads it before the area's journal begins, or only its
// header), so they wait in memory: a checkpoint forgets them unencoded, and the ones still held
// when the journal closes are written then, for whatever reads the journal afterwards.
enum class JournalRecords { Written, HeldUntilClosed };

// The journal of one source area: one header (rewritten in place, always of one length), then one
// record per intent and per finished step. Writes reach the kernel at once; Sync makes them
// durable, which the run does before anything depends on them.
class AreaJournal {
 public:
  enum class Start {
    Afresh,   // the journal holds the header of `state` and no records
    GoingOn,  // `state` is the journal as read: records follow its last whole record
  };
  AreaJournal(FileSystem& fs, std::string host, const JournalContents& state,
              Start start = Start::Afresh, JournalRecords records = JournalRecords::Written);
  ~AreaJournal();
  AreaJournal(const AreaJournal&) = delete;
  AreaJournal& operator=(const AreaJournal&) = delete;

  // An intent that appends to a list not appended to since the journal began or was last
  // checkpointed is made durable at once, after a mark of that list's length. The first such
  // intent marks every list of SetLists as well, so that a batch flushes once for its marks
  // however many of them it appends to.
  void Record(const Intent& intent);
  void SetLists(std::vector<std::string> lists) { lists_ = std::move(lists); }
  // A finished step; it reaches the file with the next record or checkpoint, since a lost one
  // only makes the next run do that step once more, which changes nothing.
  void Done(uint64_t seq, DoneStep step);
  // Everything before `resume` is finished for good: the records since can go, but for the
  // `carried` intents (steps still to finish, whose appends are already done), kept as they are.
  void Checkpoint(uint64_t resume, const std::vector<Intent>& carried = {});
  // The lists marked since the last checkpoint are marked no more: their bytes are durable, and
  // what follows may be another area's.
  void ReleaseMarks();
  std::vector<std::string> MarkedLists() const;
  // The header anew with `state`'s files (temp list, stop files, backup); records are kept.
  void SetFiles(const JournalContents& state);
  void Sync();
  const std::string& host() const { return host_; }
  const JournalContents& header() const { return header_; }

 private:
  void WriteHeader();
  // Writes unwritten_ at the end and empties it.
  void WriteOut();
  void ForgetMarks();
  // Writes the held records at the end.
  void WriteHeld();

  FileSystem& fs_;
  std::string host_;
  std::unique_ptr<OutputFile> file_;
  // Records not written yet: finished steps wait here for the next record or sync.
  std::string unwritten_;
  JournalContents header_;  // its intents and done steps unused
  uint64_t end_ = 0;
  std::vector<std::string> lists_;          // the lists a batch may append to
  std::map<std::string, uint64_t> marked_;  // lists marked since the last checkpoint: length
  std::set<std::string> appended_;          // lists appended to since then
  bool batchMarked_ = false;                // lists_ are marked
  bool markUnsynced_ = false;               // a mark written whose sync has not yet succeeded
  const bool hold_;
  // While hold_: the records since the last checkpoint, their checks not yet computed.
  std::string held_;
};

std::string EncodeIntent(const Intent& intent);
bool DecodeIntent(std::string_view payload, Intent& intent);

}  // namespace kovra
