#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_types.h"
#include "platform/env.h"
#include "platform/runerror.h"

namespace kovra {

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
  std::optional<RunError> error;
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
  // Creates a new archive at `hostPath` holding one member; fails when the path exists.
  virtual void Create(ArchiveKind kind, const std::string& hostPath, const std::string& memberName,
                      std::string_view data) = 0;
  // Finishes every in-place rewrite of an archive in `hostDirectory` that a killed run left a
  // journal of in the state directory; for the start of a run, before anything else touches the
  // archives there. A journal anywhere else is never read.
  virtual void Recover(const std::string& hostDirectory) = 0;
  // False for a writer that writes nothing: no description need be made for it.
  virtual bool WritesAnything() const { return true; }
};

// The names of the redo journals of in-place rewrites (in the state directory).
bool IsArchiveJournalName(std::string_view name);

// Writes nothing: the archives of a dry run stay as they are.
class NullArchiveWriter : public ArchiveWriter {
 public:
  void PutDiz(ArchiveKind, const std::string&, std::string_view, ArchiveOrigin) override {}
  void Create(ArchiveKind, const std::string&, const std::string&, std::string_view) override {}
  void Recover(const std::string&) override {}
  bool WritesAnything() const override { return false; }
};

// The in-process writers over `fs`, or the external archiver that KOVRA_ARJ, KOVRA_LHA or
// KOVRA_PAK names.
std::unique_ptr<ArchiveWriter> MakeRealArchiveWriter(FileSystem& fs, EnvLookup env);

}  // namespace kovra
