/*
 * Wraps POSIX file calls so that a failure surfaces as a thrown RunError. The read and write loops
 * carry on after EINTR and short counts, and take the path only to name it in the message. They
 * borrow a plain descriptor, while UniqueFd closes the one it owns. TempNameBeside and IsTempName
 * share one prefix and suffix, which must change together.
 */
#include "platform/posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/runerror.h"

namespace kovra::posix {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::Release() {
  return std::exchange(fd_, -1);
}

size_t ReadFull(int fd, char* buf, size_t n, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, buf + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowSystemError("cannot read", path, errno);
    // End of file is no error here: a result below n tells the caller that the data ran out.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

// Leaves the descriptor's own position alone, unlike ReadFull. If 100 bytes are asked for at
// offset 500 and 60 arrive, the next call asks for 40 at 560.
size_t PreadFull(int fd, char* buf, size_t n, uint64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowSystemError("cannot read", path, errno);
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

void WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) ThrowSystemError("cannot write", path, errno);
    bytes.remove_prefix(static_cast<size_t>(put));
  }
}

void PwriteAll(int fd, std::string_view bytes, uint64_t offset, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) ThrowSystemError("cannot write", path, errno);
    bytes.remove_prefix(static_cast<size_t>(put));
    offset += static_cast<uint64_t>(put);
  }
}

void RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int err = errno;
  // Only these two errors mean that the flag or the call is unsupported; others, EEXIST among
  // them, are real failures and must not reach the fallback.
  if (err != EINVAL && err != ENOSYS) ThrowSystemError("cannot rename " + from + " to", to, err);
  // link adds the second name atomically, so for a moment both names lead to the same file.
  if (::link(from.c_str(), to.c_str()) != 0)
    ThrowSystemError("cannot rename " + from + " to", to, errno);
  ::unlink(from.c_str());
}

void SyncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) ThrowSystemError("cannot open the directory", dir, errno);
  // EINVAL is let through because some file systems cannot sync a directory.
  if (::fsync(fd.Get()) != 0 && errno != EINVAL) ThrowSystemError("cannot flush", dir, errno);
}

namespace {

constexpr std::string_view kTempPrefix = ".kovra-";
constexpr std::string_view kTempSuffix = ".tmp";

}  // namespace

// For "data/out" with tag "sort" in process 42, the first call gives "data/.kovra-sort-42-1.tmp".
// The atomic counter keeps threads apart.
std::string TempNameBeside(const std::string& path, std::string_view tag) {
  static std::atomic<unsigned> counter{0};
  std::string dir = DirName(path);
  char name[96];
  std::snprintf(name, sizeof name, "%.*s%.*s-%ld-%u%.*s", static_cast<int>(kTempPrefix.size()),
                kTempPrefix.data(), static_cast<int>(tag.size()), tag.data(),
                static_cast<long>(::getpid()), ++counter, static_cast<int>(kTempSuffix.size()),
                kTempSuffix.data());
  if (path.find('/') == std::string::npos) return name;
  return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

long ProcessId() {
  return static_cast<long>(::getpid());
}

bool IsTempName(std::string_view name) {
  // Expects a bare name without its directory. The length must exceed 7 + 4, so ".kovra-.tmp"
  // itself is refused.
  return name.size() > kTempPrefix.size() + kTempSuffix.size() &&
         name.substr(0, kTempPrefix.size()) == kTempPrefix &&
         name.substr(name.size() - kTempSuffix.size()) == kTempSuffix;
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace kovra::posix
