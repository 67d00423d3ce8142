#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/runerror.h"

namespace kovra {

class FileSystem;

enum class ArchiveKind { None, Zip, Arj, Pak, Lha };

// What the caller knows of an archive whose description it writes.
enum class ArchiveOrigin {
  Other,        // kept where it was, or anything else: a reader may have it open
  JustMovedIn,  // Kovra has just moved it into its directory, and nobody has opened it there
};

// The file is not a sound archive of its kind (or of a form the writer cannot keep exactly): a
// property of that upload, not a failure of the run.
class DamagedArchive : public RunError {
 public:
  using RunError::RunError;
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
  // Creates a new archive at `hostPath` holding one member; fails when the path exists.
  virtual void Create(ArchiveKind kind, const std::string& hostPath, const std::string& memberName,
                      std::string_view data) = 0;
  // Finishes every in-place rewrite that a killed run left a journal of in `hostDirectory`; for
  // the start of a run, before anything else touches the archives there.
  virtual void Recover(const std::string& hostDirectory) = 0;
};

// The journals of in-place rewrites, which the cleanup of temporary files must leave alone.
bool IsArchiveJournalName(std::string_view name);

// The in-process writers over `fs`, or the external archiver that KOVRA_ARJ, KOVRA_LHA or
// KOVRA_PAK names.
std::unique_ptr<ArchiveWriter> MakeRealArchiveWriter(FileSystem& fs, EnvLookup env);

}  // namespace kovra
