#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/filesystem.h"
#include "platform/runerror.h"

namespace kovra::archive_internal {

// The names of redo journals.
bool IsJournalName(std::string_view name);

// A rewrite of an archive's last bytes in place: `newTail` goes at `offset` and the file then ends
// after it. `oldTail` is what was there up to the old end; with it and the archive's identity an
// interrupted rewrite can be told from an archive that has changed since.
struct TailRewrite {
  std::string archivePath;  // the host path the writer was given
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t offset = 0;
  uint64_t oldSize = 0;
  std::string newTail;
  std::string oldTail;
  // The archive's mtime when the tail was made ready from its bytes, or 0 when unknown (a
  // journal's rewrite). Not journaled: a replay knows the archive by its bytes.
  int64_t mtimeNs = 0;
};

// What ApplyTail throws when it finds, before writing anything, that the archive has changed
// since its new tail was made ready: it is left as it is, and there is nothing to undo.
class TailRefused : public RunError {
 public:
  using RunError::RunError;
};

// Redo journals live in a private state directory of the run (mode 0700), never beside the
// archives: whatever lies in an upload directory was put there by strangers.
//
// Writes `rewrite` into the archive at `path` behind a redo journal in `stateDir`: the journal is
// written and flushed (file and directory) before the archive is touched, and removed only after
// the archive has been written, cut to length and flushed. A kill at any moment after the journal
// is flushed ends with the new tail once ReplayJournals has run. A failure while writing the
// archive puts the old tail back where it can, and otherwise leaves the journal for the replay.
void RewriteTailInPlace(FileSystem& fs, const std::string& stateDir, const std::string& path,
                        const TailRewrite& rewrite);

// The pieces of that order, for rewriting several archives with shared flushes.
// WriteJournal writes one journal in `stateDir` for the rewrites of archives of one directory and
// returns its path; it is not flushed, and a failure removes what was made of it. ApplyTail writes
// the new tail (or with `undo` the old one) and cuts the archive to length, flushing it when `sync`
// says; a new tail whose archive's size or mtime is not what it was made from is refused
// (TailRefused). RemoveJournal takes a journal away once its archives are written and flushed; one
// that cannot be removed is replayed by the next run, which writes the same bytes again.
std::string WriteJournal(FileSystem& fs, const std::string& stateDir,
                         const std::vector<const TailRewrite*>& rewrites);
void ApplyTail(FileSystem& fs, const std::string& path, const TailRewrite& rewrite, bool undo,
               bool sync);
void RemoveJournal(FileSystem& fs, const std::string& journal);

// Finishes the rewrites of the journals in `stateDir` whose archives lie in `hostDirectory`. A
// journal that is not a regular file of one link, or larger than any journal Kovra writes, is
// left alone unread; a torn one is removed without touching any archive. A rewrite is finished
// only on a regular file of one link whose device and inode are the recorded ones and whose
// bytes from the offset on are still the old ones or the new ones; any other is passed over.
void ReplayJournals(FileSystem& fs, const std::string& stateDir, const std::string& hostDirectory);

// The bytes of a journal, and back; nothing for bytes that are not a whole journal. A journal
// of the layout before (left by a run of the version before, killed in a rewrite) is read too.
std::string EncodeJournal(const std::vector<const TailRewrite*>& rewrites);
std::optional<std::vector<TailRewrite>> DecodeJournal(std::string_view bytes);

}  // namespace kovra::archive_internal
