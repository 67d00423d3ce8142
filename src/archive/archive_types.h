#pragma once

// The words of the archive interface that the writers share with the run.

#include "platform/runerror.h"

namespace kovra {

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

}  // namespace kovra
