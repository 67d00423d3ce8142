#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/runerror.h"

namespace kovra {

void ThrowSystemError(const std::string& what, int errnum) {
  throw RunError(what + ": " + std::strerror(errnum));
}

namespace {

// Owns a file descriptor; closes it on destruction.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class PosixInputFile : public InputFile {
 public:
  PosixInputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  size_t Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) ThrowSystemError("cannot read " + path_, errno);
    }
  }

 private:
  Fd fd_;
  std::string path_;
};

void WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError("cannot write " + path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(put));
  }
}

class PosixOutputFile : public OutputFile {
 public:
  PosixOutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void Write(std::string_view bytes) override { WriteAll(fd_.get(), bytes, path_); }
  void WriteAt(uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t put = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (put < 0) {
        if (errno == EINTR) continue;
        ThrowSystemError("cannot write " + path_, errno);
      }
      bytes.remove_prefix(static_cast<size_t>(put));
      offset += static_cast<uint64_t>(put);
    }
  }
  void Sync() override {
    if (::fsync(fd_.get()) != 0) ThrowSystemError("cannot flush " + path_, errno);
  }

 private:
  Fd fd_;
  std::string path_;
};

const char* HostName(const std::string& path) {
  return path.empty() ? "." : path.c_str();
}

class RealFileSystem : public FileSystem {
 public:
  FileKind Kind(const std::string& path) override {
    struct stat st {};
    if (::lstat(HostName(path), &st) != 0) return FileKind::Missing;
    if (S_ISREG(st.st_mode)) return FileKind::Regular;
    if (S_ISDIR(st.st_mode)) return FileKind::Directory;
    return FileKind::Other;
  }

  std::vector<std::string> List(const std::string& dir) override {
    std::vector<std::string> names;
    DIR* d = ::opendir(HostName(dir));
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
    return names;
  }

  std::unique_ptr<InputFile> OpenRead(const std::string& path) override {
    int fd = ::open(HostName(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) ThrowSystemError("cannot open " + path, errno);
    return std::make_unique<PosixInputFile>(fd, path);
  }

  std::unique_ptr<OutputFile> OpenWrite(const std::string& path, WriteMode mode) override {
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    if (mode == WriteMode::Append) flags |= O_APPEND;
    if (mode == WriteMode::Truncate) flags |= O_TRUNC;
    if (mode == WriteMode::CreateNew) flags |= O_EXCL;
    int fd = ::open(HostName(path), flags, 0666);
    if (fd < 0) ThrowSystemError("cannot open " + path + " for writing", errno);
    return std::make_unique<PosixOutputFile>(fd, path);
  }

  uint64_t Length(const std::string& path) override {
    struct stat st {};
    if (::lstat(HostName(path), &st) != 0) ThrowSystemError("cannot stat " + path, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  std::string ReadAt(const std::string& path, uint64_t offset, size_t n) override {
    Fd fd(::open(HostName(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) ThrowSystemError("cannot open " + path, errno);
    std::string out(n, '\0');
    size_t have = 0;
    while (have < n) {
      ssize_t got =
          ::pread(fd.get(), out.data() + have, n - have, static_cast<off_t>(offset + have));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) ThrowSystemError("cannot read " + path, errno);
      if (got == 0) break;
      have += static_cast<size_t>(got);
    }
    out.resize(have);
    return out;
  }

  void Rename(const std::string& from, const std::string& to, bool replace) override {
    if (replace) {
      if (::rename(HostName(from), HostName(to)) != 0)
        ThrowSystemError("cannot rename " + from + " to " + to, errno);
      return;
    }
    if (::renameat2(AT_FDCWD, HostName(from), AT_FDCWD, HostName(to), RENAME_NOREPLACE) == 0)
      return;
    int err = errno;
    if (err != EINVAL && err != ENOSYS)
      ThrowSystemError("cannot rename " + from + " to " + to, err);
    // File systems without RENAME_NOREPLACE: a link fails on an existing name just the same.
    if (::link(HostName(from), HostName(to)) == 0) {
      ::unlink(HostName(from));
      return;
    }
    if (Kind(to) != FileKind::Missing)
      ThrowSystemError("cannot rename " + from + " to " + to, EEXIST);
    if (::rename(HostName(from), HostName(to)) != 0)
      ThrowSystemError("cannot rename " + from + " to " + to, errno);
  }

  bool Link(const std::string& from, const std::string& to) override {
    if (::link(HostName(from), HostName(to)) == 0) return true;
    int err = errno;
    if (err == EXDEV || err == EPERM || err == EOPNOTSUPP || err == EMLINK) return false;
    ThrowSystemError("cannot link " + from + " to " + to, err);
  }

  void Remove(const std::string& path) override {
    if (::unlink(HostName(path)) != 0) ThrowSystemError("cannot delete " + path, errno);
  }
};

}  // namespace

std::unique_ptr<FileSystem> MakeRealFileSystem() {
  return std::make_unique<RealFileSystem>();
}

std::string ReadWholeFile(FileSystem& fs, const std::string& path) {
  auto in = fs.OpenRead(path);
  std::string out;
  char buf[65536];
  while (size_t n = in->Read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

}  // namespace kovra
