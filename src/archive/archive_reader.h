#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/filesystem.h"

namespace kovra::archive_internal {

// The old archive, opened without following a symbolic link and read at exact offsets through a
// small window, so that walking many small headers costs few reads.
class ArchiveReader {
 public:
  static constexpr size_t kReadAhead = size_t{64} * 1024;

  // `kindName` with its article ("an ARJ", ...) goes into the messages of Corrupt().
  ArchiveReader(FileSystem& fs, const std::string& path, std::string kindName);

  const std::string& Path() const { return path_; }
  uint64_t Size() const { return stat_.size; }
  const FileStat& Stat() const { return stat_; }
  InputFile& Input() { return *in_; }

  // Exactly `n` bytes at `offset`; a short read is a truncated archive. What is read beyond them,
  // up to `readAhead` bytes from `offset` in all, is kept for the next Read.
  std::string Read(uint64_t offset, size_t n, size_t readAhead = kReadAhead);
  uint8_t Byte(uint64_t offset);
  // Checks that [offset, offset + n) lies inside the file.
  void RequireRange(uint64_t offset, uint64_t n, const char* what);
  uint32_t Crc32(uint64_t offset, uint64_t n);
  uint16_t Crc16(uint64_t offset, uint64_t n);

  void RequireNotEmpty() const;
  // The archive ends at `end`: what follows may only be the padding of a transfer (fewer than
  // 1,024 bytes of ^Z or NUL, as XMODEM leaves), which the rewrite drops. Anything else is
  // refused as "cannot rewrite <path>: 1,777 bytes after the end of the archive".
  void RequireOnlyPaddingAfter(uint64_t end);
  // DamagedArchive "not an ARJ archive <path>: <why> at offset <offset>".
  [[noreturn]] void Corrupt(const std::string& why, uint64_t offset) const;
  // DamagedArchive "cannot rewrite <path>: <why>", for an archive that may be sound but uses
  // something that could not be kept exactly.
  [[noreturn]] void Unsupported(const std::string& why) const;

 private:
  template <typename Fn>
  void ForEachChunk(uint64_t offset, uint64_t n, Fn fn);

  std::string path_;
  std::string kindName_;
  std::unique_ptr<InputFile> in_;
  FileStat stat_;
  std::string window_;
  uint64_t windowOffset_ = 0;
};

}  // namespace kovra::archive_internal
