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
#include <unordered_map>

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
  int Fd() const { return fd_.Get(); }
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
  // Truncate empties the file only once it is known to be ours alone: see OpenWrite.
  int flags = O_WRONLY;
  if (mode != WriteMode::Existing) flags |= O_CREAT;
  if (mode == WriteMode::Append) flags |= O_APPEND;
  if (mode == WriteMode::CreateNew) flags |= O_EXCL;
  return flags;
}

// What a file that is not a regular one is, as the reason of a refusal; null for a regular file.
const char* WhatItIs(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISFIFO(mode)) return "it is a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
  if (S_ISSOCK(mode)) return "it is a socket";
  if (S_ISDIR(mode)) return "it is a directory";
  if (S_ISLNK(mode)) return "it is a symbolic link";
  return "it is not a regular file";
}

[[noreturn]] void ThrowOpenError(const std::string& action, const std::string& path, int err) {
  if (err == ELOOP) throw RunError(action, path, "it is a symbolic link");
  if (err == EXDEV) throw RunError(action, path, "it lies outside its drive");
  ThrowSystemError(action, path, err);
}

// A path with "." dropped and ".." taken back lexically, never above where it starts ("/" or the
// current directory ""): below a root no component may be a link, so the kernel would agree.
// Whether NormalPath would give `path` back as it is: no empty, "." or ".." component and no
// slash at the end, the form nearly every path the run builds already has.
bool IsNormal(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  size_t start = path[0] == '/' ? 1 : 0;
  while (start <= path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string NormalPath(const std::string& path) {
  if (IsNormal(path)) return path;
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = std::min(rest.find('/'), rest.size());
    std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(std::min(slash + 1, rest.size()));
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::string_view part : parts) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

// The directory of a normal path and its last component; "." for a path that is a top itself.
std::pair<std::string, std::string> SplitPath(const std::string& normal) {
  if (normal.empty() || normal == "/") return {normal, "."};
  size_t slash = normal.rfind('/');
  if (slash == std::string::npos) return {"", normal};
  return {slash == 0 ? "/" : normal.substr(0, slash), normal.substr(slash + 1)};
}

bool IsBelow(const std::string& dir, const std::string& root) {
  if (root.empty()) return !dir.empty() && dir[0] != '/';
  if (root == "/") return dir.size() > 1 && dir[0] == '/';
  return dir.size() > root.size() && dir.compare(0, root.size(), root) == 0 &&
         dir[root.size()] == '/';
}

// A directory opened once.
struct OpenDirectory {
  UniqueFd fd;       // O_PATH: good for the *at calls, reopened for listing and flushing
  bool top = false;  // a root, or a directory below none: opened following links
};
using DirectoryRef = std::shared_ptr<const OpenDirectory>;

// Where a name lies: the descriptor of its directory (null when that cannot be opened, with the
// errno why) and the last component ("." for the directory itself).
struct At {
  DirectoryRef dir;
  std::string name;
  int error = 0;
  int fd() const { return dir->fd.Get(); }
};

// Opens `rel` below the directory `base` without following any link, in one step with openat2;
// where the kernel lacks it, one component at a time with O_NOFOLLOW.
int OpenDirectoryBelow(int base, const std::string& rel) {
  static bool haveOpenat2 = true;
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  if (haveOpenat2) {
    open_how how{};
    how.flags = kFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    haveOpenat2 = false;
  }
  UniqueFd dir(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  std::string_view rest = rel;
  while (dir.Valid() && !rest.empty()) {
    size_t slash = std::min(rest.find('/'), rest.size());
    std::string part(rest.substr(0, slash));
    rest.remove_prefix(std::min(slash + 1, rest.size()));
    UniqueFd next(::openat(dir.Get(), part.c_str(), kFlags | O_NOFOLLOW));
    if (!next.Valid()) {
      int err = errno;
      struct stat st {};
      if (::fstatat(dir.Get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
      errno = err;
      return -1;
    }
    dir = std::move(next);
  }
  return dir.Release();
}

class RealFileSystem : public FileSystem {
 public:
  RealFileSystem()
      : index_(
            4096, [this](const std::string& dir) { return OpenForReading(dir); },
            [this](const std::string& path) { return Kind(path); }) {}

  void AddRoot(const std::string& root) override {
    std::string normal = NormalPath(root);
    if (std::find(roots_.begin(), roots_.end(), normal) != roots_.end()) return;
    roots_.push_back(normal);
    // What was opened as a top of its own below the new root is opened again beneath it.
    std::erase_if(dirs_, [&](const auto& d) { return d.second->top && IsBelow(d.first, normal); });
  }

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

  std::optional<uint64_t> DirectoriesStamp(Freshness freshness) override {
    return index_.Stamp(freshness);
  }

  std::vector<std::string> ListIndexed(const std::string& dir) override {
    if (std::optional<std::vector<std::string>> names = index_.Names(dir)) return *std::move(names);
    return List(dir);
  }

  FileStat StatFollowingLinks(const std::string& path) override {
    struct stat st {};
    if (::stat(HostName(path), &st) == 0) return FromStat(st);
    if (errno != ENOENT && errno != ENOTDIR) ThrowSystemError("cannot stat", path, errno);
    return FileStat{};
  }

  FileKind Kind(const std::string& path) override {
    struct stat st {};
    if (!StatPath(path, st)) return FileKind::Missing;
    return FileKindOfMode(st.st_mode);
  }

  FileStat Stat(const std::string& path) override {
    struct stat st {};
    if (StatPath(path, st)) return FromStat(st);
    if (errno != ENOENT && errno != ENOTDIR) ThrowOpenError("cannot stat", path, errno);
    return FileStat{};
  }

  std::vector<std::string> List(const std::string& dir) override {
    std::vector<std::string> names;
    int fd = OpenForReading(dir);
    if (fd < 0) return names;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return names;
    }
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
    return names;
  }

  std::unique_ptr<InputFile> OpenRead(const std::string& path) override {
    UniqueFd fd = OpenPath(path, O_RDONLY, "cannot open");
    return std::make_unique<PosixInputFile>(std::move(fd), path);
  }

  std::unique_ptr<OutputFile> OpenWrite(const std::string& path, WriteMode mode) override {
    UniqueFd fd = OpenPath(path, WriteFlags(mode), "cannot open for writing");
    // Emptied only now that it is known to be a file of one name.
    if (mode == WriteMode::Truncate)
      while (::ftruncate(fd.Get(), 0) != 0)
        if (errno != EINTR) ThrowSystemError("cannot truncate", path, errno);
    return std::make_unique<PosixOutputFile>(std::move(fd), path);
  }

  // Every path is opened beneath its root anyway; `base` is one.
  std::unique_ptr<InputFile> OpenReadBeneath(const std::string& base,
                                             const std::string& path) override {
    AddRoot(base);
    return OpenRead(path);
  }

  std::unique_ptr<OutputFile> OpenWriteBeneath(const std::string& base, const std::string& path,
                                               WriteMode mode) override {
    AddRoot(base);
    return OpenWrite(path, mode);
  }

  uint64_t Length(const std::string& path) override {
    struct stat st {};
    if (!StatPath(path, st)) ThrowOpenError("cannot stat", path, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  std::string ReadAt(const std::string& path, uint64_t offset, size_t n) override {
    UniqueFd fd = OpenPath(path, O_RDONLY, "cannot open");
    std::string out(n, '\0');
    out.resize(posix::PreadFull(fd.Get(), out.data(), n, offset, path));
    return out;
  }

  void Rename(const std::string& from, const std::string& to, bool replace) override {
    At a = Locate(from);
    At b = Locate(to);
    const std::string action = "cannot rename " + from + " to";
    unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    auto rename = [&] {
      if (!a.dir) ThrowOpenError(action, to, a.error);
      if (!b.dir) ThrowOpenError(action, to, b.error);
      return ::renameat2(a.fd(), a.name.c_str(), b.fd(), b.name.c_str(), flags) == 0;
    };
    if (rename() || (RefreshBoth(a, from, b, to) && rename())) return;
    int err = errno;
    if (replace || (err != EINVAL && err != ENOSYS)) ThrowOpenError(action, to, err);
    // No RENAME_NOREPLACE here: link(2) refuses an existing name just the same.
    if (::linkat(a.fd(), a.name.c_str(), b.fd(), b.name.c_str(), 0) != 0)
      ThrowOpenError(action, to, errno);
    ::unlinkat(a.fd(), a.name.c_str(), 0);
  }

  bool Link(const std::string& from, const std::string& to) override {
    At a = Locate(from);
    At b = Locate(to);
    const std::string action = "cannot link " + from + " to";
    auto link = [&] {
      if (!a.dir) ThrowOpenError(action, to, a.error);
      if (!b.dir) ThrowOpenError(action, to, b.error);
      return ::linkat(a.fd(), a.name.c_str(), b.fd(), b.name.c_str(), 0) == 0;
    };
    if (link() || (RefreshBoth(a, from, b, to) && link())) return true;
    int err = errno;
    if (err == EXDEV || err == EPERM || err == EOPNOTSUPP || err == EMLINK) return false;
    ThrowOpenError(action, to, err);
  }

  void Remove(const std::string& path) override {
    At at = Locate(path);
    auto remove = [&] {
      if (!at.dir) ThrowOpenError("cannot delete", path, at.error);
      return ::unlinkat(at.fd(), at.name.c_str(), 0) == 0;
    };
    if (!remove() && !(Refresh(at, path) && remove())) ThrowOpenError("cannot delete", path, errno);
  }

  void SyncDirectory(const std::string& dir) override {
    UniqueFd fd(OpenForReading(dir));
    if (!fd.Valid()) ThrowOpenError("cannot open the directory", dir, errno);
    if (::fsync(fd.Get()) != 0 && errno != EINVAL) ThrowSystemError("cannot flush", dir, errno);
  }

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
      UniqueFd fd;  // the first of its files or directories, to flush it by
      std::string path;
      bool directory = false;
      size_t paths = 0;
    };
    std::map<dev_t, Device> devices;
    auto add = [&](UniqueFd fd, const std::string& path, bool directory) {
      struct stat st {};
      if (::fstat(fd.Get(), &st) != 0) ThrowSystemError("cannot flush", path, errno);
      Device& d = devices[st.st_dev];
      if (d.paths == 0) d = Device{std::move(fd), path, directory, 0};
      ++d.paths;
    };
    for (const std::string& file : files)
      add(OpenPath(file, O_RDONLY, "cannot flush"), file, false);
    for (const std::string& dir : directories) {
      UniqueFd fd(OpenForReading(dir));
      if (!fd.Valid()) ThrowOpenError("cannot flush", dir, errno);
      add(std::move(fd), dir, true);
    }
    for (const auto& [device, d] : devices) {
      // Some file systems cannot flush a directory on its own; SyncDirectory allows it too.
      bool flushed = d.paths == 1 ? ::fsync(d.fd.Get()) == 0 || (d.directory && errno == EINVAL)
                                  : ::syncfs(d.fd.Get()) == 0;
      if (!flushed) ThrowSystemError("cannot flush", d.path, errno);
    }
  }

  std::unique_ptr<DirectoryLock> TryLockDirectory(const std::string& dir,
                                                  std::string& holder) override {
    UniqueFd fd(OpenForReading(dir));
    if (!fd.Valid()) ThrowOpenError("cannot open the directory", dir, errno);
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
    UniqueFd fd = OpenPath(path, O_RDONLY, "cannot open");
    // A read lease is refused while any process has the file open for writing. Any other refusal
    // (not the owner, a file system without leases) says nothing about writers.
    // The lease goes with the descriptor, which is closed on the way out.
    if (::fcntl(fd.Get(), F_SETLEASE, F_RDLCK) == 0) return WriterCheck::NoWriter;
    return errno == EAGAIN ? WriterCheck::HasWriter : WriterCheck::Unknown;
  }

  WriterCheck CheckWritersOf(const std::string& path, const FileStat& seen) override {
    auto [dir, name] = SplitPath(NormalPath(path));
    if (index_.Quiet(dir, name, seen, Freshness::SameWalk)) return WriterCheck::NoWriter;
    if (seen.kind != FileKind::Regular) return CheckWriters(path);
    // The lstat just made says what stands there: the open needs no fstat of its own to refuse
    // a FIFO or a device (a lease on anything but a regular file is refused, EINVAL: Unknown).
    At at = Locate(path);
    if (!at.dir) return CheckWriters(path);
    UniqueFd fd;
    do {
      fd = UniqueFd(::openat(at.fd(), at.name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    } while (!fd.Valid() && errno == EINTR);
    if (!fd.Valid()) return CheckWriters(path);
    if (::fcntl(fd.Get(), F_SETLEASE, F_RDLCK) == 0) return WriterCheck::NoWriter;
    return errno == EAGAIN ? WriterCheck::HasWriter : WriterCheck::Unknown;
  }

  void WriteNewFile(const std::string& to, const std::function<void(OutputFile&)>& fill) override;

  bool MayWrite(const std::string& path) override {
    struct stat st {};
    if (::lstat(HostName(path), &st) != 0) return true;  // nothing there: the open will tell
    int mode = S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK;
    return ::faccessat(AT_FDCWD, HostName(path), mode, AT_EACCESS) == 0 || errno == ENOSYS;
  }

  uint32_t UserId() override { return static_cast<uint32_t>(::geteuid()); }

  std::string CurrentDirectory() override {
    std::string buf(4096, '\0');
    if (::getcwd(buf.data(), buf.size()) == nullptr) return ".";
    buf.resize(buf.find('\0'));
    return buf;
  }

 private:
  static constexpr size_t kMaxOpenDirectories = 256;  // descriptors are a limited resource

  // `verify`: make sure the directory still exists (see StillThere); without it, only an
  // operation that failed or found nothing makes sure, and then tries once more (Refresh).
  At Locate(const std::string& path, bool verify = false) {
    At at;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash != 0 && slash + 1 < path.size()) {
      // The usual case, split without copies: a directory that is open already is found by a
      // view of the path. Its key is a normal path, so with a plain last component the whole
      // path is one too, and needs no look of its own.
      std::string_view dir(path.data(), slash);
      std::string_view name = std::string_view(path).substr(slash + 1);
      if (!verify && name != "." && name != "..") {
        if (auto it = dirs_.find(dir); it != dirs_.end()) {
          at.name.assign(name);
          at.dir = it->second;
          return at;
        }
      }
      if (IsNormal(path)) {
        at.name.assign(name);
        at.dir = Directory(std::string(dir), at.error, verify);
        return at;
      }
    }
    auto [dir, name] = SplitPath(NormalPath(path));
    at.name = std::move(name);
    at.dir = Directory(dir, at.error, verify);
    return at;
  }

  // After a failure at `at`: true when its directory had been removed, with `at` located again.
  // errno is kept for the caller's message when there is nothing to try again.
  bool Refresh(At& at, const std::string& path) {
    int err = errno;
    if (!at.dir || StillThere(*at.dir)) {
      errno = err;
      return false;
    }
    std::string dir = SplitPath(NormalPath(path)).first;
    if (auto it = dirs_.find(dir); it != dirs_.end() && it->second == at.dir) dirs_.erase(it);
    at = Locate(path);
    errno = err;
    return true;
  }

  // Both are located again where either directory was removed.
  bool RefreshBoth(At& a, const std::string& from, At& b, const std::string& to) {
    bool again = Refresh(a, from);
    return Refresh(b, to) || again;
  }

  bool StatPath(const std::string& path, struct stat& st) {
    At at = Locate(path);
    return StatAt(at, st) || (Refresh(at, path) && StatAt(at, st));
  }

  UniqueFd OpenPath(const std::string& path, int flags, const std::string& action) {
    At at = Locate(path);
    try {
      return OpenFile(at, path, flags, action);
    } catch (const RunError&) {
      // Tries again only where the directory had been removed; otherwise the failure stands.
      if (!Refresh(at, path)) throw;
    }
    return OpenFile(at, path, flags, action);
  }

  // fstatat without following a link at the name; false with errno set when it fails.
  static bool StatAt(const At& at, struct stat& st) {
    if (!at.dir) {
      errno = at.error;
      return false;
    }
    return ::fstatat(at.fd(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // The longest root that `dir` lies below; `dir` itself when it is a root or below none.
  const std::string& TopOf(const std::string& dir) const {
    if (std::find(roots_.begin(), roots_.end(), dir) != roots_.end()) return dir;
    const std::string* best = &dir;
    for (const std::string& root : roots_)
      if (IsBelow(dir, root) && (best == &dir || root.size() > best->size())) best = &root;
    return *best;
  }

  // A directory is what it was when first opened, for as long as it exists: one renamed or
  // replaced by a link since goes on receiving what is done under its old path, so that nothing
  // done by path can be redirected. Only one that was removed is opened again (and a link that
  // stands at its path then refused).
  static bool StillThere(const OpenDirectory& open) {
    struct stat st {};
    return ::fstat(open.fd.Get(), &st) == 0 && st.st_nlink > 0;
  }

  DirectoryRef Directory(const std::string& dir, int& error, bool verify) {
    if (auto it = dirs_.find(dir); it != dirs_.end()) {
      if (!verify || StillThere(*it->second)) return it->second;
      dirs_.erase(it);
    }
    auto opened = std::make_shared<OpenDirectory>();
    const std::string& top = TopOf(dir);
    if (&top == &dir) {
      opened->top = true;
      opened->fd = UniqueFd(::open(HostName(dir), O_PATH | O_DIRECTORY | O_CLOEXEC));
    } else {
      const std::string topCopy = top;
      std::string rel = topCopy.empty() ? dir : dir.substr(topCopy.size());
      rel.erase(0, rel.find_first_not_of('/'));
      DirectoryRef base = Directory(topCopy, error, false);
      if (!base) return nullptr;
      opened->fd = UniqueFd(OpenDirectoryBelow(base->fd.Get(), rel));
      if (!opened->fd.Valid() && !StillThere(*base)) {
        // The root was removed and perhaps made again: open it anew.
        if (auto it = dirs_.find(topCopy); it != dirs_.end() && it->second == base) dirs_.erase(it);
        base = Directory(topCopy, error, false);
        if (!base) return nullptr;
        opened->fd = UniqueFd(OpenDirectoryBelow(base->fd.Get(), rel));
      }
    }
    if (!opened->fd.Valid()) {
      error = errno;
      return nullptr;
    }
    if (dirs_.size() >= kMaxOpenDirectories) dirs_.clear();  // those in use live on
    dirs_[dir] = opened;
    return opened;
  }

  // A descriptor to list or flush `dir` by, opened through its directory's; -1 with errno.
  int OpenForReading(const std::string& dir) {
    int error = 0;
    DirectoryRef d = Directory(NormalPath(dir), error, true);
    if (!d) {
      errno = error;
      return -1;
    }
    return ::openat(d->fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }

  // Opens the file at `at` without following a link and without blocking, and hands it on only
  // when it is a regular file, and, for writing, one with no other name.
  static UniqueFd OpenFile(const At& at, const std::string& path, int flags,
                           const std::string& action) {
    if (!at.dir) ThrowOpenError(action, path, at.error);
    flags |= O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    UniqueFd fd;
    do {
      fd = UniqueFd(::openat(at.fd(), at.name.c_str(), flags, 0666));
    } while (!fd.Valid() && errno == EINTR);
    struct stat st {};
    if (!fd.Valid()) {
      int err = errno;
      // A FIFO without a reader refuses a writer with ENXIO: name what stands there instead.
      if (err != ENOENT && err != EEXIST &&
          ::fstatat(at.fd(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          WhatItIs(st.st_mode) != nullptr)
        throw RunError(action, path, WhatItIs(st.st_mode));
      ThrowOpenError(action, path, err);
    }
    if (::fstat(fd.Get(), &st) != 0) ThrowSystemError(action, path, errno);
    if (const char* what = WhatItIs(st.st_mode)) throw RunError(action, path, what);
    if ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1)
      throw RunError(action, path,
                     "it has " + std::to_string(st.st_nlink) +
                         " names: writing it would change it under the others too");
    return fd;
  }

  DirectoryIndex index_;
  std::vector<std::string> roots_;
  // By normal host path, found by a view of one.
  std::unordered_map<std::string, DirectoryRef, PathHash, std::equal_to<>> dirs_;
};

// Gives the unnamed file `fd` the name at `at`, failing when that name exists. AT_EMPTY_PATH needs
// CAP_DAC_READ_SEARCH; /proc/self/fd does the same for anyone.
void LinkUnnamed(int fd, const At& at, const std::string& to) {
  if (::linkat(fd, "", at.fd(), at.name.c_str(), AT_EMPTY_PATH) == 0) return;
  if (errno == EEXIST) ThrowSystemError("cannot create", to, errno);
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), at.fd(), at.name.c_str(), AT_SYMLINK_FOLLOW) != 0)
    ThrowOpenError("cannot create", to, errno);
}

// The fallback where O_TMPFILE is not supported: a temporary name, which is renamed into place
// only while it still names the file written.
void WriteThroughNamedTemp(const At& at, const std::string& to,
                           const std::function<void(OutputFile&)>& fill) {
  const std::string temp = posix::TempNameBeside(to, "copy");
  const std::string tempName = posix::BaseName(temp);
  UniqueFd fd(::openat(at.fd(), tempName.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.Valid()) ThrowOpenError("cannot create", temp, errno);
  struct stat ours {};
  if (::fstat(fd.Get(), &ours) != 0) ThrowSystemError("cannot stat", temp, errno);
  auto stillOurs = [&] {
    struct stat st {};
    return ::fstatat(at.fd(), tempName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == ours.st_dev && st.st_ino == ours.st_ino;
  };
  try {
    PosixOutputFile out(std::move(fd), temp);
    fill(out);
    if (!stillOurs()) throw RunError("cannot create", to, "its temporary file was replaced");
    if (::renameat2(at.fd(), tempName.c_str(), at.fd(), at.name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) ThrowOpenError("cannot create", to, errno);
      if (::linkat(at.fd(), tempName.c_str(), at.fd(), at.name.c_str(), 0) != 0)
        ThrowOpenError("cannot create", to, errno);
      ::unlinkat(at.fd(), tempName.c_str(), 0);
    }
  } catch (const RunError&) {
    // Rolls back: removes the temporary name, and only while it is still ours.
    if (stillOurs()) ::unlinkat(at.fd(), tempName.c_str(), 0);
    throw;
  }
}

void RealFileSystem::WriteNewFile(const std::string& to,
                                  const std::function<void(OutputFile&)>& fill) {
  At at = Locate(to, true);
  if (!at.dir) ThrowOpenError("cannot create", to, at.error);
  UniqueFd fd(::openat(at.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd.Valid()) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      ThrowOpenError("cannot create", to, errno);
    WriteThroughNamedTemp(at, to, fill);
    return;
  }
  // Until it is linked the file has no name: nobody can open, swap or see it, and it vanishes
  // with its descriptor when anything fails.
  PosixOutputFile out(std::move(fd), to);
  fill(out);
  LinkUnnamed(out.Fd(), at, to);
}

}  // namespace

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

void FileSystem::WriteNewFile(const std::string& to, const std::function<void(OutputFile&)>& fill) {
  std::string temp = posix::TempNameBeside(to, "copy");
  try {
    {
      auto out = OpenWrite(temp, WriteMode::CreateNew);
      fill(*out);
    }
    Rename(temp, to, false);
  } catch (const RunError&) {
    // Rolls back: what was written under the temporary name goes.
    if (Kind(temp) != FileKind::Missing) {
      try {
        Remove(temp);
      } catch (const RunError&) {
      }
    }
    throw;
  }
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
