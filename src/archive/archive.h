#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_types.h"
#include "platform/env.h"
#include "platform/runerror.h"

namespace kovra {

class CommandRunner;
class FileSystem;

// One archive of a PutDizBatch: what to write into it, and what came of it.
struct DizJob {
  ArchiveKind kind = ArchiveKind::None;
  std::string hostPath;
  std::string diz;
  ArchiveOrigin origin = ArchiveOrigin::Other;

  enum class Outcome { NotTried, Written, Damaged, Failed };
  Outcome outcome = Outcome::NotTried;
  // Damaged: the DamagedArchive; Failed: the failure of the system; as PutDiz would throw them.
  // Held apart: a batch has thousands of jobs, and few fail.
  std::shared_ptr<const RunError> error;
};

// Writes descriptions into archives. A damaged archive throws DamagedArchive, any other failure
// RunError; either leaves the archive's bytes as they were, except after a kill or a failure that
// left an in-place rewrite half done and could not undo it: then Recover finishes it.
class ArchiveWriter {
 public:
  virtual ~ArchiveWriter() = default;
  // Stores `diz` as the member FILE_ID.DIZ of the archive at `hostPath`, replacing the member of
  // that name in any spelling of case; every other member is kept byte for byte. A ZIP archive
  // that `origin` says was just moved in, and that has one link, is rewritten in place.
  virtual void PutDiz(ArchiveKind kind, const std::string& hostPath, std::string_view diz,
                      ArchiveOrigin origin) = 0;
  // Writes the description of every job as PutDiz does, to the same end, and tells each job's
  // outcome instead of throwing; but the flushes are shared by the whole batch (a few per file
  // system instead of three per archive), each in the place a power loss needs it. A kill at any
  // moment leaves every archive as it was or, once Recover has run, with its new FILE_ID.DIZ.
  // This one calls PutDiz for each job.
  virtual void PutDizBatch(std::vector<DizJob>& jobs);
  // The run's private state directory (mode 0700, where callers cannot write), given once before
  // Recover and any PutDiz: the only place redo journals are written and read. Without one, no
  // archive is rewritten in place (the copying rewrite is used) and Recover replays nothing.
  virtual void UseStateDirectory(const std::string& hostDir) { (void)hostDir; }
  // Throws the DamagedArchive that PutDiz would throw for the archive at `hostPath`, writing
  // nothing: so that a write that waits for a batch can be told of with its entry. This one
  // finds nothing, as an external archiver is judged only by its run.
  virtual void Check(ArchiveKind kind, const std::string& hostPath) {
    (void)kind;
    (void)hostPath;
  }
  // Creates a new archive at `hostPath` holding one member; fails when the path exists.
  virtual void Create(ArchiveKind kind, const std::string& hostPath, const std::string& memberName,
                      std::string_view data) = 0;
  // Finishes every in-place rewrite of an archive in `hostDirectory` that a killed run left a
  // journal of in the state directory; for the start of a run, before anything else touches the
  // archives there. A journal anywhere else is never read.
  virtual void Recover(const std::string& hostDirectory) = 0;
};

// The names of the redo journals of in-place rewrites (in the state directory).
bool IsArchiveJournalName(std::string_view name);

// The archives of a dry run: nothing is written, but every description is judged as `judge`
// would judge it before writing, so that a damaged archive is told of where a real run would
// tell of it. `onBoard` gives the board's name of the bytes that the dry run sees at a path (it
// may have moved them), or empty when they are none of the board's: those are not judged.
class CheckingArchiveWriter : public ArchiveWriter {
 public:
  CheckingArchiveWriter(ArchiveWriter& judge,
                        std::function<std::string(const std::string&)> onBoard)
      : judge_(judge), onBoard_(std::move(onBoard)) {}
  void PutDiz(ArchiveKind kind, const std::string& hostPath, std::string_view,
              ArchiveOrigin) override {
    Check(kind, hostPath);
  }
  void Check(ArchiveKind kind, const std::string& hostPath) override;
  void Create(ArchiveKind, const std::string&, const std::string&, std::string_view) override {}
  void Recover(const std::string&) override {}

 private:
  ArchiveWriter& judge_;
  std::function<std::string(const std::string&)> onBoard_;
  // The verdict on each board file judged (empty: sound). A moved archive is judged when its move
  // is decided and again when its batch writes the descriptions; the dry run changes no board
  // bytes in between, so the second read would only say the same.
  std::map<std::pair<ArchiveKind, std::string>, std::exception_ptr> verdicts_;
};

// The in-process writers over `fs`, or the external archiver that KOVRA_ARJ, KOVRA_LHA or
// KOVRA_PAK names, run by `commands` (a real runner of its own when null).
std::unique_ptr<ArchiveWriter> MakeRealArchiveWriter(FileSystem& fs, EnvLookup env,
                                                     CommandRunner* commands = nullptr);

}  // namespace kovra
