#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/clock.h"
#include "platform/commands.h"
#include "platform/console.h"
#include "platform/dosfs.h"
#include "platform/filesystem.h"
#include "platform/stopsignal.h"
#include "run/runstate.h"
#include "ui/batchview.h"
#include "ui/jsonview.h"
#include "ui/screen.h"

namespace kovra::testing {

// An in-memory host file system. Paths are taken as DosFs produces them; directories must be
// made with AddDirectory (the current directory "." exists from the start). Files are inodes
// that links share, so a second name sees the first one's bytes.
class MemoryFileSystem : public FileSystem {
 public:
  MemoryFileSystem();

  void AddDirectory(const std::string& path);
  void AddFile(const std::string& path, std::string bytes);
  void AddLink(const std::string& path);  // a symbolic link: exists, but is not a file
  // Something that is neither file, directory nor link ("it is a FIFO", "it is a device"): every
  // open of it fails with that reason, as the real file system refuses one without blocking.
  void AddSpecial(const std::string& path, std::string reason);
  // Adds a file as another process would while the run goes on: like the real index, the
  // case-blind lookup sees it only once a lookup reads the changes (Freshness::Now).
  void AddFileUnseen(const std::string& path, std::string bytes);
  // Appends to a file as another process would, through a descriptor it already holds: no hook
  // is called, and the file keeps its inode.
  void AppendAsAnother(const std::string& path, const std::string& bytes) {
    files_.at(path)->bytes += bytes;
    Touch(*files_.at(path));
  }
  bool Has(const std::string& path) const { return files_.count(path) != 0; }
  const std::string& Bytes(const std::string& path) const { return files_.at(path)->bytes; }
  void SetMode(const std::string& path, uint32_t mode, uint32_t uid = 0, uint32_t gid = 0);
  void SetMtime(const std::string& path, int64_t ns) { files_.at(path)->mtimeNs = ns; }
  // Marks a file as open for writing by another process (an upload still coming in).
  void SetWriter(const std::string& path, bool writing);
  // Every regular file with its bytes, for comparing whole boards.
  std::map<std::string, std::string> Snapshot() const;

  // Called before every operation with its name ("open", "read", "write", "truncate", "sync",
  // "copy", "chmod", "rename", "remove", "link", "length", "stat", "list", "lock", "writers") and
  // path; it may throw RunError to inject a failure.
  std::function<void(const std::string& op, const std::string& path)> hook;
  // The device number of every path: a test changes it as a mount under another number does.
  uint64_t device = 1;
  bool linksSupported = true;
  bool leasesSupported = true;
  bool tearWrites = false;               // a write that fails has written half of its bytes
  std::vector<std::string> journal;      // "rename A B", "remove A", "write A", ...
  std::set<std::string> lockedByOthers;  // directories another process holds locked

  std::optional<DirEntry> FindCaseBlind(const std::string& dir, const std::string& name,
                                        Freshness freshness) override;
  FileKind Kind(const std::string& path) override;
  FileStat Stat(const std::string& path) override;
  std::vector<std::string> List(const std::string& dir) override;
  std::unique_ptr<InputFile> OpenRead(const std::string& path) override;
  std::unique_ptr<OutputFile> OpenWrite(const std::string& path, WriteMode mode) override;
  uint64_t Length(const std::string& path) override;
  std::string ReadAt(const std::string& path, uint64_t offset, size_t n) override;
  void Rename(const std::string& from, const std::string& to, bool replace) override;
  bool Link(const std::string& from, const std::string& to) override;
  void Remove(const std::string& path) override;
  void SyncDirectory(const std::string& dir) override;
  void MakeDirectory(const std::string& path, unsigned mode) override;
  std::unique_ptr<DirectoryLock> TryLockDirectory(const std::string& dir,
                                                  std::string& holder) override;
  WriterCheck CheckWriters(const std::string& path) override;
  void SyncTogether(const std::vector<std::string>& files,
                    const std::vector<std::string>& directories) override;
  std::string CurrentDirectory() override { return "/board"; }
  bool MayWrite(const std::string& path) override { return readOnly.count(path) == 0; }
  uint32_t UserId() override { return userId; }
  std::set<std::string> readOnly;  // paths the run's user may not write
  uint32_t userId = 0;

  struct Node {
    std::string bytes;
    uint64_t inode = 0;
    int64_t mtimeNs = 0;
    bool writer = false;
    uint32_t mode = 0644;
    uint32_t uid = 0;
    uint32_t gid = 0;
  };
  void Check(const std::string& op, const std::string& path);
  void Touch(Node& node) { node.mtimeNs = ++clockNs_; }

 private:
  void RequireParent(const std::string& path);
  // Throws what the real file system says when `path` is no regular file to open.
  void RequireOpenable(const std::string& action, const std::string& path);
  FileStat StatOf(const Node& node) const;

  std::map<std::string, std::shared_ptr<Node>> files_;
  std::set<std::string> dirs_;
  std::set<std::string> links_;
  std::map<std::string, std::string> specials_;  // with the reason an open gives
  std::set<std::string> locked_;
  std::set<std::string> unseen_;  // files added that no lookup has read the changes for yet
  uint64_t nextInode_ = 1;
  int64_t clockNs_ = 1;
  friend class MemoryLock;
  friend class CrashFileSystem;  // reverts the tree to what a power cut leaves
};

class FakeClock : public Clock {
 public:
  double seconds = 12 * 3600.0;
  LocalDateTime now{2026, 12, 23, 9, 5, 7};
  double slept = 0;
  double SecondsSinceMidnight() override { return seconds; }
  LocalDateTime Now() override { return now; }
  void Sleep(double s) override {
    slept += s;
    seconds += s;
  }
};

struct ConsoleLine {
  std::string text;
  int foreground;
  int background;
  bool operator==(const ConsoleLine&) const = default;
};

class RecordingConsole : public Console {
 public:
  std::vector<ConsoleLine> lines;
  std::vector<std::string> errors;
  int clears = 0;
  int enterPresses = 0;  // how many Enters the operator has typed ahead
  int waits = 0;
  int foreground = kGreen, background = kBlack;

  void SetColour(int fg, int bg) override {
    foreground = fg;
    background = bg;
  }
  void PrintLine(std::string_view text) override {
    lines.push_back({std::string(text), foreground, background});
  }
  void PlainLine(std::string_view text) override { lines.push_back({std::string(text), -1, -1}); }
  std::vector<std::string> data;  // the lines for programs, in UTF-8
  void DataLine(std::string_view text) override { data.emplace_back(text); }
  void ClearScreen() override { ++clears; }
  bool WaitForEnter() override {
    ++waits;
    if (enterPresses == 0) return false;
    --enterPresses;
    return true;
  }
  void ErrorLine(std::string_view text) override { errors.emplace_back(text); }
  // The lines on standard error without the one that sums up a run at its end.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> before = errors;
    if (!before.empty() && IsSummary(before.back())) before.pop_back();
    return before;
  }
  // The line that sums up the run, or empty.
  std::string Summary() const {
    return !errors.empty() && IsSummary(errors.back()) ? errors.back() : "";
  }
  static bool IsSummary(const std::string& line) {
    return line.find(" moved, ") != std::string::npos &&
           line.find(" left in the upload areas, ") != std::string::npos;
  }
};

// Stops the run at the poll numbered `stopAtPoll` (from 1); 0 never stops.
class ScriptedStop : public StopSource {
 public:
  int stopAtPoll = 0;
  int polls = 0;
  bool TakeStop() override { return ++polls == stopAtPoll; }
};

struct DizWrite {
  ArchiveKind kind;
  std::string path;
  std::string diz;
  bool operator==(const DizWrite&) const = default;
};

class RecordingArchives : public ArchiveWriter {
 public:
  std::vector<DizWrite> dizWrites;
  std::vector<DizWrite> creates;          // diz holds the member name + ":" + data
  std::vector<ArchiveOrigin> dizOrigins;  // of each of dizWrites
  std::vector<std::string> recovered;     // the directories Recover was called for
  std::vector<std::string> stateDirs;     // what UseStateDirectory was given
  std::vector<size_t> batches;            // the number of jobs of each PutDizBatch
  std::function<void()> failPut;
  void PutDiz(ArchiveKind kind, const std::string& path, std::string_view diz,
              ArchiveOrigin origin) override {
    if (failPut) failPut();
    dizWrites.push_back({kind, path, std::string(diz)});
    dizOrigins.push_back(origin);
  }
  // A failure of the whole batch (its shared flush), given to every job of the next batch.
  std::optional<RunError> batchFailure;
  void PutDizBatch(std::vector<DizJob>& jobs) override {
    batches.push_back(jobs.size());
    if (batchFailure) {
      for (DizJob& job : jobs) {
        job.outcome = DizJob::Outcome::Failed;
        job.error = std::make_shared<const RunError>(*batchFailure);
      }
      batchFailure.reset();
      return;
    }
    ArchiveWriter::PutDizBatch(jobs);
  }
  void Create(ArchiveKind kind, const std::string& path, const std::string& member,
              std::string_view data) override {
    creates.push_back({kind, path, member + ":" + std::string(data)});
  }
  void UseStateDirectory(const std::string& dir) override { stateDirs.push_back(dir); }
  void Recover(const std::string& directory) override { recovered.push_back(directory); }
};

struct PutTextCall {
  std::string text;
  int row, column, attribute;
  bool operator==(const PutTextCall&) const = default;
};

class RecordingScreen : public Screen {
 public:
  std::vector<PutTextCall> calls;
  void PutText(std::string_view text, int row, int column, int attribute) override {
    calls.push_back({std::string(text), row, column, attribute});
  }
};

// Records the commands run and answers from `answer` (a pass when it is not set); a program in
// `unstartable` cannot be started, as though it were missing.
class RecordingCommands : public CommandRunner {
 public:
  struct Call {
    std::vector<std::string> argv;
    std::chrono::milliseconds limit;
  };
  std::vector<Call> calls;
  std::map<std::string, std::string> unstartable;  // program -> why
  std::function<CommandOutcome(const std::vector<std::string>&)> answer;
  std::function<void()> whileRunning;  // what happens to the board while the command runs
  std::string WhyNotStartable(const std::string& program) override {
    auto it = unstartable.find(program);
    return it == unstartable.end() ? "" : it->second;
  }
  CommandOutcome Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                     size_t maxOutput, const std::function<bool()>& abandon,
                     const std::string& directory) override;
};

// Batch views over the recording console; an interactive view only when a test makes one.
class FakeViews : public ViewFactory {
 public:
  explicit FakeViews(Console& console) : console_(console) {}
  std::function<std::unique_ptr<RunView>(const RunFacts&)> interactive;
  std::unique_ptr<RunView> MakeBatchView() override {
    return std::make_unique<BatchView>(console_);
  }
  std::unique_ptr<RunView> MakePlanView() override {
    return std::make_unique<BatchView>(console_, true);
  }
  std::unique_ptr<RunView> MakeJsonPlanView() override {
    return std::make_unique<JsonPlanView>(console_);
  }
  std::unique_ptr<RunView> MakeInteractiveView(const RunFacts& facts,
                                               std::string& whyNot) override {
    if (interactive) return interactive(facts);
    whyNot = "no terminal in this test";
    return nullptr;
  }

 private:
  Console& console_;
};

// A run over doubles, for unit tests of the run's steps.
struct FakeBoard {
  FakeBoard();
  std::optional<std::string> Env(const std::string& name) const;
  std::map<std::string, std::string> env;
  MemoryFileSystem host;
  std::vector<std::string> warnings;
  DosFs fs;
  RecordingConsole console;
  FakeClock clock;
  ScriptedStop stop;
  RecordingArchives archives;
  RecordingScreen screen;
  RecordingCommands commands;
  FakeViews views{console};
  BatchView batchView{console};  // for tests that build a Run of their own
  Platform platform;
};

}  // namespace kovra::testing
