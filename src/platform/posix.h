#pragma once

// The few POSIX loops that every piece of file I/O needs, written once: descriptor ownership,
// reads and writes retried over EINTR and short counts, the no-replace rename and the names of
// Kovra's temporary files. Every failure throws RunError in the one message shape.

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra::posix {

// Owns one file descriptor and closes it when it goes.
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
  bool Valid() const { return fd_ >= 0; }
  int Release();

 private:
  int fd_ = -1;
};

// Reads until `n` bytes or the end of the file; returns how many were read.
size_t ReadFull(int fd, char* buf, size_t n, const std::string& path);
size_t PreadFull(int fd, char* buf, size_t n, uint64_t offset, const std::string& path);
void WriteAll(int fd, std::string_view bytes, const std::string& path);
void PwriteAll(int fd, std::string_view bytes, uint64_t offset, const std::string& path);

// Renames `from` to `to`, failing with EEXIST when `to` exists, also on file systems without
// RENAME_NOREPLACE (where link(2) refuses an existing name just the same).
void RenameNoReplace(const std::string& from, const std::string& to);

// Flushes a directory, so that names created or removed in it survive a power loss.
void SyncDirectory(const std::string& dir);

// A fresh name beside `path` for a temporary file: ".kovra-<tag>-<pid>-<n>.tmp" in its directory.
std::string TempNameBeside(const std::string& path, std::string_view tag);
// True for the names TempNameBeside makes, so that a later run can remove what a killed one left.
bool IsTempName(std::string_view name);

// This process's id, for names that no other running Kovra makes.
long ProcessId();

// The directory part of a host path ("." when it has none) and its last component.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

}  // namespace kovra::posix
