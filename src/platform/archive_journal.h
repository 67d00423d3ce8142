#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/filesystem.h"

namespace kovra::archive_internal {

// A rewrite of an archive's last bytes in place: `newTail` goes at `offset` and the file then ends
// after it. `oldTail` is what was there up to the old end; with it an interrupted rewrite can be
// told from an archive that has changed since.
struct TailRewrite {
  std::string archiveName;  // in the journal's directory
  uint64_t inode = 0;
  uint64_t offset = 0;
  uint64_t oldSize = 0;
  std::string newTail;
  std::string oldTail;
};

// Writes `rewrite` into the archive at `path` behind a redo journal beside it: the journal is
// written and flushed (file and directory) before the archive is touched, and removed only after
// the archive has been written, cut to length and flushed. A kill at any moment after the journal
// is flushed ends with the new tail once ReplayJournals has run. A failure while writing the
// archive puts the old tail back where it can, and otherwise leaves the journal for the replay.
void RewriteTailInPlace(FileSystem& fs, const std::string& path, const TailRewrite& rewrite);

// Finishes the rewrite of every journal in `dir`: one that is torn, or whose archive is gone or
// has changed since, is removed without touching any archive.
void ReplayJournals(FileSystem& fs, const std::string& dir);

// The bytes of a journal, and back; nothing for bytes that are not a whole journal.
std::string EncodeJournal(const TailRewrite& rewrite);
std::optional<TailRewrite> DecodeJournal(std::string_view bytes);

}  // namespace kovra::archive_internal
