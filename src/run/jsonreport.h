#pragma once

// The run's decisions as JSON, for scripts: one object per line, on standard output for a plan
// (/PLAN /JSON) and appended to kovra.jsonl beside kovra.log for a real run (/JSON).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/filesystem.h"
#include "run/runview.h"

namespace kovra {

struct Run;

constexpr const char* kDecisionLogName = "kovra.jsonl";

// The name of `outcome` in the records.
std::string_view OutcomeName(Outcome outcome);

// What marks the records of one real run in kovra.jsonl: its number there, counted from 1, and
// when it started.
struct RunStamp {
  int64_t run = 0;
  std::string started;  // local time, as 2026-12-25T16:49:25
};

std::string StartedText(const LocalDateTime& t);

class JsonWriter;

// Bytes of records, written in place: the room for a record is asked for, not filled, and the
// record is written into it through a pointer.
class RecordBytes {
 public:
  // Room for `n` more bytes after the end.
  char* Room(size_t n);
  // The bytes up to `end`, written in the room, are the record's.
  void SetEnd(const char* end);
  // `n` bytes `c` inserted before byte `at`.
  void Insert(size_t at, size_t n, char c);
  std::string_view View() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// What renders records: their strings, and the parts that are the same all run, rendered once
// (the members that name an upload area or a file area, and those that start an area among the
// leaders).
class JsonStrings {
 public:
  JsonStrings();
  ~JsonStrings();
  JsonStrings(const JsonStrings&) = delete;
  JsonStrings& operator=(const JsonStrings&) = delete;

  // Appends one decision as one line of JSON, with its line end if `lineEnd`; `stamp` holds the
  // run's members (",\"run\":...") or is empty. Every text is converted from code page 437 to
  // UTF-8.
  void Record(RecordBytes& out, const Decision& d, std::string_view stamp, bool lineEnd = false);
  // The run's members of every record of a real run.
  std::string Stamp(const RunStamp& stamp);

  const std::string& Source(const Decision& d);
  std::string_view Destination(const Decision& d);
  // The members that name the source and the destination, rendered once for each pair of areas.
  std::string_view Places(const Decision& d);
  // The members that start file area `area` among the leaders, up to its hits.
  const std::string& LeaderStart(int area, std::string_view directory);
  // Appends a JSON string: of UTF-8 text (a byte that is not UTF-8 becomes U+FFFD), or of code
  // page 437 text converted to UTF-8.
  void Utf8(std::string& out, std::string_view utf8);
  void Text(std::string& out, std::string_view cp437);

 private:
  std::unique_ptr<JsonWriter> writer_;
  std::vector<std::string> sources_, destinations_, leaderStarts_;  // by area; empty: not yet
  std::vector<std::vector<std::string>> places_;                    // by upload area, by file area
  std::string other_;  // for the record in hand, what names no file area
};

// One decision as one line of JSON, without its line end; `stamp` is null for a plan.
std::string DecisionJson(const Decision& d, const RunStamp* stamp, JsonStrings& strings);
// The summary of a plan, with the notices about its areas and the warnings told on standard
// error, as one line of JSON.
std::string SummaryJson(const PlanSummary& s, const std::vector<std::string>& notices,
                        const std::vector<std::string>& warnings);

// The number of the run after those whose records end the file: one more than the number in
// the last whole record among `tail` (the file's last bytes), or 1 when there is none.
int64_t NextRunNumber(std::string_view tail);

// What a run with /JSON keeps for its records: the host forms of the DOS paths they name, and for
// a real run kovra.jsonl. A record is held until the lists hold what it says (a decision line is
// logged before the entry goes back into its upload list), then written with the others held, in
// one write of whole lines.
class DecisionRecords {
 public:
  // A plan's records: nothing is written anywhere but standard output.
  DecisionRecords() = default;
  // Appends to `file`, after the run numbered `stamp.run`. A line that a run cut short at
  // `length` bytes is taken off first, so that every line of the file is whole.
  DecisionRecords(std::unique_ptr<OutputFile> file, uint64_t length, const RunStamp& stamp);

  // The host path of `dosPath`, looked up once; empty when it reaches no host directory.
  const std::string& HostOf(Run& run, const std::string& dosPath);
  // The host paths of the directory and the list of upload area k, or of file area k.
  struct AreaHosts {
    std::string directory, list;
    bool known = false;
  };
  const AreaHosts& SourceHosts(Run& run, int k) {
    const auto at = static_cast<size_t>(k);
    return at < sourceHosts_.size() && sourceHosts_[at].known ? sourceHosts_[at]
                                                              : LookUpSourceHosts(run, k);
  }
  const AreaHosts& DestHosts(Run& run, int k) {
    const auto at = static_cast<size_t>(k);
    return at < destHosts_.size() && destHosts_[at].known ? destHosts_[at]
                                                          : LookUpDestHosts(run, k);
  }

  void Hold(const Decision& d);
  size_t HeldBytes() const { return held_.size(); }
  // Appends the records held; a write that fails is cut back off, and the failure thrown.
  void WriteHeld();
  bool Writes() const { return file_ != nullptr; }
  // Makes the records written so far durable: nothing to do when none was written since.
  void Sync();

  std::string openFailure;  // why a real run's kovra.jsonl could not be opened

 private:
  const AreaHosts& LookUpSourceHosts(Run& run, int k);
  const AreaHosts& LookUpDestHosts(Run& run, int k);

  std::unordered_map<std::string, std::string> hosts_;
  std::vector<AreaHosts> sourceHosts_, destHosts_;  // by area
  JsonStrings strings_;
  std::unique_ptr<OutputFile> file_;
  uint64_t length_ = 0;
  std::string stampMembers_;  // the run's number and start, as the members of every record
  RecordBytes held_;          // whole lines
  bool unsynced_ = false;     // lines were written since the last Sync
};

// Why kovra.jsonl cannot take the run's records (it is not a regular file of its own), or empty.
std::string CheckDecisionLog(Run& run);
// Gives a run with /JSON its records; a real run opens kovra.jsonl in the board's directory
// (a step of the trap: a run whose file cannot be opened reports every record it loses).
void StartDecisionRecords(Run& run, const LocalDateTime& started);
// Holds the record of a decision just reported, for kovra.jsonl.
void WriteDecision(Run& run, const Decision& d);
// Writes the records held, as a step of the trap: called once the entry in hand is handled and
// once a batch of moves is flushed, when the lists hold every decision told so far. Unless
// `now`, records wait until enough are held for one larger write: a write per entry would cost
// the sort more than the records are worth, and a kill loses only lines that kovra.log has.
void WriteHeldDecisions(Run& run, bool now = true);

// Makes the records written so far durable, as a step of the trap: called beside the log's flush
// at each batch of moves, so that a power cut loses no more of kovra.jsonl than of the log.
void SyncDecisions(Run& run);

// The record of a decision about the entry in hand of upload area `k`, made before its keywords
// were counted.
Decision EntryDecision(Run& run, Outcome outcome, int k);
// The same, once the keywords were counted and file area `area` (0 for none) was chosen.
Decision MatchedDecision(Run& run, Outcome outcome, int k, int area);
// A decision about a file that is no longer the entry in hand: `records` are its list records,
// `dosPath` where it lies now; `k` is 0 when no upload area holds it.
Decision FileDecision(Run& run, Outcome outcome, int k, std::string_view name,
                      std::string_view records, std::string_view dosPath);

}  // namespace kovra
