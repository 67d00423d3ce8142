#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/filesystem.h"

namespace kovra::archive_internal {

// A new file beside the target (a fresh temporary name that a later run recognises and clears
// away) that becomes the target on commit; until then the target is untouched, and a file that is
// never committed is removed. Commit flushes the file, renames it and flushes the directory, so
// that a reader, a kill or a power loss finds the old archive or the new one, never a mixture.
// Failures of the system are told as "cannot write the new archive <target>: <why>". Right before
// the rename the temporary name must still be the file that was created (lstat against fstat).
class ReplacementFile {
 public:
  ReplacementFile(FileSystem& fs, const std::string& target, std::string_view tag);
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  // Appends, through a buffer.
  void Write(std::string_view bytes);
  // Appends [offset, offset + n) of `from`; large ranges are copied inside the kernel.
  void CopyFrom(InputFile& from, uint64_t offset, uint64_t n);
  // Writes at an offset, for a writer that seeks; not to be mixed with Write and CopyFrom.
  void WriteAt(uint64_t offset, std::string_view bytes);
  // Gives the new file the old one's permission bits (and owner, where allowed) and renames it
  // over the target.
  void CommitReplacing(const FileStat& old);
  // Gives it the target's name; fails when the target exists.
  void CommitNew();

  // For a commit shared with other files: Seal completes the new file as CommitReplacing would
  // and closes it without a flush; once the caller has flushed TempPath(), RenameOver puts it in
  // the target's place, leaving the directory to the caller to flush.
  void Seal(const FileStat& old);
  const std::string& TempPath() const { return tempPath_; }
  const std::string& Target() const { return target_; }
  void RenameOver();

 private:
  void Flush();
  void Finish(bool replace);
  // Fails unless the temporary name is still the file this one created: a link or another file
  // renamed over it must never be renamed over the target.
  void RequireOwnTemporary();

  FileSystem& fs_;
  std::string target_;
  std::string tempPath_;
  std::unique_ptr<OutputFile> out_;
  FileStat created_;  // fstat of the temporary as it was created
  std::string buffer_;
  bool committed_ = false;
};

}  // namespace kovra::archive_internal
