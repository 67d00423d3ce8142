#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/runerror.h"

namespace kovra {

enum class ArchiveKind { None, Zip, Arj, Pak, Lha };

// The file is not a sound archive of its kind (or of a form the writer cannot keep exactly): a
// property of that upload, not a failure of the run.
class DamagedArchive : public RunError {
 public:
  using RunError::RunError;
};

// Writes descriptions into archives. Every failure throws RunError and leaves the archive's
// bytes as they were.
class ArchiveWriter {
 public:
  virtual ~ArchiveWriter() = default;
  // Stores `diz` as the member FILE_ID.DIZ of the archive at `hostPath`, replacing the member of
  // that name in any spelling of case; every other member is kept byte for byte.
  virtual void PutDiz(ArchiveKind kind, const std::string& hostPath, std::string_view diz) = 0;
  // Creates a new archive at `hostPath` holding one member; fails when the path exists.
  virtual void Create(ArchiveKind kind, const std::string& hostPath, const std::string& memberName,
                      std::string_view data) = 0;
};

// The in-process writers, or the external archiver that KOVRA_ARJ, KOVRA_LHA or KOVRA_PAK names.
std::unique_ptr<ArchiveWriter> MakeRealArchiveWriter(EnvLookup env);

}  // namespace kovra
