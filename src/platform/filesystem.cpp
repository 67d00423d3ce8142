#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/dirindex.h"
#include "platform/posix.h"
#include "platform/runerror.h"

namespace kovra {

namespace {

using posix::UniqueFd;

const char* HostName(const std::string& path) {
  return path.empty() ? "." : path.c_str();
}

FileStat FromStat(const struct stat& st) {
  FileStat s;
  s.kind = FileKindOfMode(st.st_mode);
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.links = st.st_nlink;
  s.mode = st.st_mode & 07777;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  return s;
}

FileStat StatOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowSystemError("cannot stat", path, errno);
  return FromStat(st);
}

class PosixInputFile : public InputFile {
 public:
  PosixInputFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  size_t Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_.Get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) ThrowSystemError("cannot read", path_, errno);
    }
  }
  size_t ReadAt(uint64_t offset, char* buf, size_t n) override {
    return posix::PreadFull(fd_.Get(), buf, n, offset, path_);
  }
  FileStat Stat() override { return StatOf(fd_.Get(), path_); }
  int Fd() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

[[noreturn]] void ThrowEndedEarly(const std::string& path) {
  throw RunError("cannot copy into", path, "the file copied from ended early");
}

// Copies through user space what the kernel would not copy.
void CopyThroughBuffer(InputFile& from, uint64_t offset, uint64_t n, OutputFile& to,
                       const std::string& path) {
  std::string buf(static_cast<size_t>(std::min<uint64_t>(n, 1 << 16)), '\0');
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    size_t got = from.ReadAt(offset, buf.data(), want);
    if (got == 0) ThrowEndedEarly(path);
    to.Write(std::string_view(buf.data(), got));
    offset += got;
    n -= got;
  }
}

class PosixOutputFile : public OutputFile {
 public:
  PosixOutputFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  void Write(std::string_view bytes) override { posix::WriteAll(fd_.Get(), bytes, path_); }
  void WriteAt(uint64_t offset, std::string_view bytes) override {
    posix::PwriteAll(fd_.Get(), bytes, offset, path_);
  }
  void Truncate(uint64_t length) override {
    while (::ftruncate(fd_.Get(), static_cast<off_t>(length)) != 0)
      if (errno != EINTR) ThrowSystemError("cannot truncate", path_, errno);
  }
  void Sync() override {
    if (::fsync(fd_.Get()) != 0) ThrowSystemError("cannot flush", path_, errno);
  }
  FileStat Stat() override { return StatOf(fd_.Get(), path_); }
  void CopyFrom(InputFile& from, uint64_t offset, uint64_t n) override {
    if (auto* in = dynamic_cast<PosixInputFile*>(&from)) {
      uint64_t done = CopyInKernel(in->Fd(), offset, n);
      offset += done;
      n -= done;
    }
    CopyThroughBuffer(from, offset, n, *this, path_);
  }
  void SetModeAndOwner(const FileStat& like) override {
    // Owner first: changing it may clear set-id bits that the chmod then restores. Only root may
    // give a file away, so failing to keep the owner is normal and not an error.
    if (::fchown(fd_.Get(), like.uid, like.gid) != 0) {
      [[maybe_unused]] int ignored = ::fchown(fd_.Get(), static_cast<uid_t>(-1), like.gid);
    }
    if (::fchmod(fd_.Get(), like.mode & 07777) != 0)
      ThrowSystemError("cannot set the mode of", path_, errno);
  }

 private:
  uint64_t CopyInKernel(int in, uint64_t offset, uint64_t n);

  UniqueFd fd_;
  std::string path_;
};

// How much of [offset, offset + n) of `in` the kernel copied to the current position; it stops
// early where it cannot copy between these files (another file system, a special file).
uint64_t PosixOutputFile::CopyInKernel(int in, uint64_t offset, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    auto from = static_cast<off64_t>(offset + done);
    size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, size_t{1} << 30));
    ssize_t put = ::copy_file_range(in, &from, fd_.Get(), nullptr, want, 0);
    if (put > 0) {
      done += static_cast<uint64_t>(put);
      continue;
    }
    if (put == 0) ThrowEndedEarly(path_);
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF)
      break;
    ThrowSystemError("cannot copy into", path_, errno);
  }
  return done;
}

class FlockLock : public DirectoryLock {
 public:
  explicit FlockLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;  // the lock goes with the descriptor
};

// The process that holds a flock on the file with this device and inode, from /proc/locks.
std::string LockHolder(const struct stat& st) {
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::string number, type, advisory, access, pid, file;
    words >> number >> type;
    if (type == "->") words >> type;  // a waiter, listed under the holder
    words >> advisory >> access >> pid >> file;
    if (type == "FLOCK" && file == id) return "process " + pid;
  }
  return "another process";
}

int WriteFlags(WriteMode mode) {
  int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
  if (mode != WriteMode::Existing) flags |= O_CREAT;
  if (mode == WriteMode::Append) flags |= O_APPEND;
  if (mode == WriteMode::Truncate) flags |= O_TRUNC;
  if (mode == WriteMode::CreateNew) flags |= O_EXCL;
  return flags;
}

[[noreturn]] void ThrowOpenError(const std::string& action, const std::string& path, int err) {
  if (err == ELOOP) throw RunError(action, path, "it is a symbolic link");
  ThrowSystemError(action, path, err);
}

// Opens `path`, which lies below `base`, refusing a symbolic link anywhere after `base` in one
// step with the kernel's walk, so that no link put in place after a check is followed. Where the
// kernel lacks openat2 only the last component is checked (O_NOFOLLOW).
int OpenBeneath(const std::string& base, const std::string& path, int flags) {
  static bool haveOpenat2 = true;
  bool below = path.compare(0, base.size(), base) == 0 &&
               (base.empty() || base.back() == '/' || path.size() == base.size() ||
                path[base.size()] == '/');
  if (haveOpenat2 && below) {
    UniqueFd dir;
    std::string rest = path;
    if (!base.empty() && base != "/") {
      dir = UniqueFd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dir.Valid()) return -1;
      rest = path.substr(base.size());
      rest.erase(0, rest.find_first_not_of('/'));
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? 0666 : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, dir.Valid() ? dir.Get() : AT_FDCWD, HostName(rest), &how,
                        sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    haveOpenat2 = false;
  }
  return ::open(HostName(path), flags, 0666);
}

class RealFileSystem : public FileSystem {
 public:
  std::optional<DirEntry> FindCaseBlind(const std::string& dir, const std::string& name,
                                        Freshness freshness) override {
    DirEntry entry;
    switch (index_.Find(dir, name, entry, freshness)) {
      case DirectoryIndex::Answer::Found:
        return entry;
      case DirectoryIndex::Answer::Missing:
        return std::nullopt;
      case DirectoryIndex::Answer::NotIndexed:
        break;
    }
    return FileSystem::FindCaseBlind(dir, name, freshness);
  }

  FileStat StatFollowingLinks(const std::string& path) override {
    struct stat st {};
    if (::stat(HostName(path), &st) == 0) return FromStat(st);
    if (errno != ENOENT && errno != ENOTDIR) ThrowSystemError("cannot stat", path, errno);
    return FileStat{};
  }

  FileKind Kind(const std::string& path) override {
    struct stat st {};
    if (::lstat(HostName(path), &st) != 0) return FileKind::Missing;
    return FileKindOfMode(st.st_mode);
  }

  FileStat Stat(const std::string& path) override {
    struct stat st {};
    if (::lstat(HostName(path), &st) == 0) return FromStat(st);
    if (errno != ENOENT && errno != ENOTDIR) ThrowSystemError("cannot stat", path, errno);
    return FileStat{};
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
    UniqueFd fd(::open(HostName(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) ThrowSystemError("cannot open", path, errno);
    return std::make_unique<PosixInputFile>(std::move(fd), path);
  }

  std::unique_ptr<OutputFile> OpenWrite(const std::string& path, WriteMode mode) override {
    UniqueFd fd(::open(HostName(path), WriteFlags(mode), 0666));
    if (!fd.Valid()) ThrowSystemError("cannot open for writing", path, errno);
    return std::make_unique<PosixOutputFile>(std::move(fd), path);
  }

  std::unique_ptr<InputFile> OpenReadBeneath(const std::string& base,
                                             const std::string& path) override {
    UniqueFd fd(OpenBeneath(base, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) ThrowOpenError("cannot open", path, errno);
    return std::make_unique<PosixInputFile>(std::move(fd), path);
  }

  std::unique_ptr<OutputFile> OpenWriteBeneath(const std::string& base, const std::string& path,
                                               WriteMode mode) override {
    UniqueFd fd(OpenBeneath(base, path, WriteFlags(mode)));
    if (!fd.Valid()) ThrowOpenError("cannot open for writing", path, errno);
    return std::make_unique<PosixOutputFile>(std::move(fd), path);
  }

  uint64_t Length(const std::string& path) override {
    struct stat st {};
    if (::lstat(HostName(path), &st) != 0) ThrowSystemError("cannot stat", path, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  std::string ReadAt(const std::string& path, uint64_t offset, size_t n) override {
    UniqueFd fd(::open(HostName(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) ThrowSystemError("cannot open", path, errno);
    std::string out(n, '\0');
    out.resize(posix::PreadFull(fd.Get(), out.data(), n, offset, path));
    return out;
  }

  void Rename(const std::string& from, const std::string& to, bool replace) override {
    if (!replace) {
      posix::RenameNoReplace(HostName(from), HostName(to));
      return;
    }
    if (::rename(HostName(from), HostName(to)) != 0)
      ThrowSystemError("cannot rename " + from + " to", to, errno);
  }

  bool Link(const std::string& from, const std::string& to) override {
    if (::link(HostName(from), HostName(to)) == 0) return true;
    int err = errno;
    if (err == EXDEV || err == EPERM || err == EOPNOTSUPP || err == EMLINK) return false;
    ThrowSystemError("cannot link " + from + " to", to, err);
  }

  void Remove(const std::string& path) override {
    if (::unlink(HostName(path)) != 0) ThrowSystemError("cannot delete", path, errno);
  }

  void SyncDirectory(const std::string& dir) override { posix::SyncDirectory(dir); }

  void MakeDirectory(const std::string& path, unsigned mode) override {
    if (::mkdir(HostName(path), static_cast<mode_t>(mode)) != 0)
      ThrowSystemError("cannot create the directory", path, errno);
  }

  // One syncfs per file system that holds more than one of them: on ext4 that costs about what
  // one fsync does, for hundreds of files. Since Linux 5.8 syncfs reports a write-back error on
  // its file system as fsync does for its file (unless another process's syncfs was told first).
  void SyncTogether(const std::vector<std::string>& files,
                    const std::vector<std::string>& directories) override {
    struct Device {
      std::string path;  // the first of its paths, to open it by
      bool directory = false;
      size_t paths = 0;
    };
    std::map<dev_t, Device> devices;
    auto add = [&](const std::string& path, bool directory) {
      struct stat st {};
      if (::lstat(HostName(path), &st) != 0) ThrowSystemError("cannot flush", path, errno);
      Device& d = devices[st.st_dev];
      if (d.paths == 0) d = Device{path, directory, 0};
      ++d.paths;
    };
    for (const std::string& file : files) add(file, false);
    for (const std::string& dir : directories) add(dir, true);
    for (const auto& [device, d] : devices) {
      int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (d.directory ? O_DIRECTORY : 0);
      UniqueFd fd(::open(HostName(d.path), flags));
      if (!fd.Valid()) ThrowSystemError("cannot open", d.path, errno);
      // Some file systems cannot flush a directory on its own; posix::SyncDirectory allows it.
      bool flushed = d.paths == 1 ? ::fsync(fd.Get()) == 0 || (d.directory && errno == EINVAL)
                                  : ::syncfs(fd.Get()) == 0;
      if (!flushed) ThrowSystemError("cannot flush", d.path, errno);
    }
  }

  std::unique_ptr<DirectoryLock> TryLockDirectory(const std::string& dir,
                                                  std::string& holder) override {
    UniqueFd fd(::open(HostName(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) ThrowSystemError("cannot open the directory", dir, errno);
    while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) ThrowSystemError("cannot lock", dir, errno);
      struct stat st {};
      holder = ::fstat(fd.Get(), &st) == 0 ? LockHolder(st) : "another process";
      return nullptr;
    }
    return std::make_unique<FlockLock>(std::move(fd));
  }

  WriterCheck CheckWriters(const std::string& path) override {
    UniqueFd fd(::open(HostName(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) ThrowSystemError("cannot open", path, errno);
    // A read lease is refused while any process has the file open for writing.
    // The lease goes with the descriptor, which is closed on the way out.
    if (::fcntl(fd.Get(), F_SETLEASE, F_RDLCK) == 0) return WriterCheck::NoWriter;
    return errno == EAGAIN ? WriterCheck::HasWriter : WriterCheck::Unknown;
  }

  std::string CurrentDirectory() override {
    std::string buf(4096, '\0');
    if (::getcwd(buf.data(), buf.size()) == nullptr) return ".";
    buf.resize(buf.find('\0'));
    return buf;
  }

 private:
  DirectoryIndex index_;
};

}  // namespace

FileKind FileKindOfMode(unsigned mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Link;
  return FileKind::Other;
}

std::optional<DirEntry> FileSystem::FindCaseBlind(const std::string& dir, const std::string& name,
                                                  Freshness) {
  FileKind kind = Kind(JoinPath(dir, name));
  if (kind != FileKind::Missing) return DirEntry{name, kind};
  std::optional<std::string> best = BestSpelling(List(dir), name);
  if (!best) return std::nullopt;
  kind = Kind(JoinPath(dir, *best));
  if (kind == FileKind::Missing) return std::nullopt;
  return DirEntry{std::move(*best), kind};
}

void FileSystem::MakeDirectory(const std::string& path, unsigned) {
  throw RunError("cannot create the directory", path, "this file system makes none");
}

void FileSystem::SyncTogether(const std::vector<std::string>& files,
                              const std::vector<std::string>& directories) {
  for (const std::string& file : files) OpenWrite(file, WriteMode::Existing)->Sync();
  for (const std::string& dir : directories) SyncDirectory(dir);
}

std::unique_ptr<InputFile> FileSystem::OpenReadBeneath(const std::string&,
                                                       const std::string& path) {
  return OpenRead(path);
}

std::unique_ptr<OutputFile> FileSystem::OpenWriteBeneath(const std::string&,
                                                         const std::string& path, WriteMode mode) {
  return OpenWrite(path, mode);
}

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
