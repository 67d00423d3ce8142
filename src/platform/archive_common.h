#pragma once

// Pieces shared by the archive writers: file descriptors, exact reads of the old archive, the
// replacement file that is renamed over it, checksums and DOS time stamps.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kovra::archive_internal {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int Get() const { return fd_; }
  int Release();

 private:
  int fd_ = -1;
};

[[noreturn]] void Fail(const std::string& message);
[[noreturn]] void FailErrno(const std::string& what, int errnum);

// The directory part of `path` ("." when it has none) and the last component.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

// Refuses anything but an existing regular file; symbolic links are not followed.
struct stat RequireRegularFile(const std::string& path);
// Refuses a path that exists in any form, a dangling symbolic link included.
void RequireMissing(const std::string& path);

// The old archive, opened without following a symbolic link, read at exact offsets through a
// small window so that walking many small headers costs few system calls.
class ArchiveReader {
 public:
  // `kindName` with its article ("an ARJ", ...) goes into the messages of Corrupt().
  ArchiveReader(const std::string& path, std::string kindName);

  uint64_t Size() const { return size_; }
  const struct stat& Stat() const { return stat_; }
  int Fd() const { return fd_.Get(); }

  // Exactly `n` bytes at `offset`; a short read is a truncated archive.
  std::string Read(uint64_t offset, size_t n);
  uint8_t Byte(uint64_t offset);
  // Checks that [offset, offset + n) lies inside the file.
  void RequireRange(uint64_t offset, uint64_t n, const char* what);
  uint32_t Crc32(uint64_t offset, uint64_t n);
  uint16_t Crc16(uint64_t offset, uint64_t n);

  void RequireNotEmpty() const;
  // "<path>: not an ARJ archive: <why> at offset <offset>".
  [[noreturn]] void Corrupt(const std::string& why, uint64_t offset) const;
  // "<path>: <why>" for an archive that is sound but uses something not handled here.
  [[noreturn]] void Unsupported(const std::string& why) const;

 private:
  template <typename Fn>
  void ForEachChunk(uint64_t offset, uint64_t n, Fn fn);

  std::string path_;
  std::string kindName_;
  UniqueFd fd_;
  struct stat stat_ {};
  uint64_t size_ = 0;
  std::string window_;
  uint64_t windowOffset_ = 0;
};

// A new file in the target's directory (unique name, O_EXCL) that becomes the target on
// Commit(); until then the target is untouched, and a file that is never committed is removed.
class ReplacementFile {
 public:
  explicit ReplacementFile(const std::string& target);
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  void Write(std::string_view bytes);
  void CopyFrom(int fd, uint64_t offset, uint64_t n);
  // Gives the new file the old one's permission bits (and owner, where allowed), syncs it and
  // renames it over the target.
  void CommitReplacing(const struct stat& old);
  // Syncs it and gives it the target's name; fails when the target exists.
  void CommitNew();

 private:
  void Flush();
  void Sync();
  void SyncDirectory();

  std::string target_;
  std::string tempPath_;
  UniqueFd fd_;
  std::string buffer_;
  bool committed_ = false;
};

uint32_t Crc32(std::string_view bytes, uint32_t crc = 0);
// The CRC-16 with polynomial 0xA001 (reflected 0x8005) and start 0, as ARC and LHA use.
uint16_t Crc16(std::string_view bytes, uint16_t crc = 0);

// MS-DOS date in the high half, time in the low half, of local time `when`; times before 1980
// become 1980-01-01 00:00:00.
uint32_t DosDateTime(std::time_t when);

// True when `name` is FILE_ID.DIZ in any mix of ASCII letter case, with no directory part.
bool IsDizName(std::string_view name);

inline constexpr std::string_view kDizName = "FILE_ID.DIZ";

inline uint16_t Le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}
inline uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(Le16(b, at)) | (static_cast<uint32_t>(Le16(b, at + 2)) << 16);
}
inline void PutLe16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
inline void PutLe32(std::string& out, uint32_t v) {
  PutLe16(out, static_cast<uint16_t>(v & 0xFFFF));
  PutLe16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace kovra::archive_internal
