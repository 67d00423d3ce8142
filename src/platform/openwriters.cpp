#include "platform/openwriters.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/posix.h"

namespace kovra {

namespace {

using posix::UniqueFd;

enum class Seen { Done, Gone, Refused };

// A process or descriptor that went away during the pass has nothing open any more.
Seen OfErrno() {
  return errno == ENOENT || errno == ESRCH ? Seen::Gone : Seen::Refused;
}

bool IsNumber(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

// Calls `each` with every numeric entry of the directory `fd` (which it takes over).
Seen ForEachNumber(int fd, const std::function<Seen(const char*)>& each) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return OfErrno();
  }
  Seen result = Seen::Done;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) result = OfErrno();
      break;
    }
    if (!IsNumber(e->d_name)) continue;
    result = each(e->d_name);
    if (result == Seen::Refused) break;
    result = Seen::Done;
  }
  ::closedir(d);
  return result;
}

bool ReadSmallFile(int dirFd, const char* name, std::string& out) {
  UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t got = ::read(fd.Get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out.append(buf, static_cast<size_t>(got));
  }
}

// The access mode in an fdinfo text ("flags:\t0100002").
std::optional<int> AccessMode(const std::string& info) {
  size_t at = info.find("flags:");
  if (at == std::string::npos) return std::nullopt;
  const char* begin = info.c_str() + at + 6;
  char* end = nullptr;
  unsigned long flags = std::strtoul(begin, &end, 8);
  if (end == begin) return std::nullopt;
  return static_cast<int>(flags & O_ACCMODE);
}

// The descriptors of one table: `task` is "/proc/PID" or "/proc/PID/task/TID".
Seen ScanDescriptors(int task, uint64_t device, OpenWriters& out) {
  int fds = ::openat(task, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return OfErrno();
  UniqueFd infos(::openat(task, "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!infos.Valid()) {
    ::close(fds);
    return OfErrno();
  }
  std::string info;
  return ForEachNumber(fds, [&](const char* n) {
    struct stat st {};
    // Through the descriptor's link: the file itself, wherever its name went.
    if (::fstatat(fds, n, &st, 0) != 0) return OfErrno();
    if (!S_ISREG(st.st_mode) || st.st_dev != device) return Seen::Done;
    if (!ReadSmallFile(infos.Get(), n, info)) return OfErrno();
    std::optional<int> mode = AccessMode(info);
    if (!mode) return Seen::Refused;
    if (*mode != O_RDONLY) out.files.insert({st.st_dev, st.st_ino});
    return Seen::Done;
  });
}

// Threads that unshared their descriptor table hold descriptors that /proc/PID/fd does not show.
Seen ScanThreads(int process, const char* pid, uint64_t device, OpenWriters& out) {
  int tasks = ::openat(process, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return OfErrno();
  long leader = std::strtol(pid, nullptr, 10);
  return ForEachNumber(tasks, [&](const char* tid) {
    long thread = std::strtol(tid, nullptr, 10);
    if (thread == leader) return Seen::Done;
    if (::syscall(SYS_kcmp, leader, thread, KCMP_FILES, 0, 0) == 0) return Seen::Done;
    UniqueFd task(::openat(tasks, tid, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!task.Valid()) return OfErrno();
    return ScanDescriptors(task.Get(), device, out);
  });
}

// A shared mapping writes into its file for as long as it lives, its descriptor closed or not.
Seen ScanMappings(int process, OpenWriters& out) {
  std::string maps;
  if (!ReadSmallFile(process, "maps", maps)) return OfErrno();
  size_t line = 0;
  while (line < maps.size()) {
    size_t end = maps.find('\n', line);
    if (end == std::string::npos) end = maps.size();
    std::string_view text(maps.data() + line, end - line);
    line = end + 1;
    // start-end perms offset major:minor inode path
    size_t perms = text.find(' ');
    if (perms == std::string_view::npos || perms + 4 >= text.size() || text[perms + 4] != 's')
      continue;
    size_t field = perms;
    for (int skip = 0; skip < 3 && field != std::string_view::npos; ++skip)
      field = text.find(' ', field + 1);
    if (field == std::string_view::npos) continue;
    uint64_t inode = std::strtoull(text.data() + field + 1, nullptr, 10);
    if (inode != 0) out.mappedInodes.insert(inode);
  }
  return Seen::Done;
}

Seen ScanProcess(int proc, const char* pid, uint64_t device, OpenWriters& out) {
  UniqueFd process(::openat(proc, pid, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!process.Valid()) return OfErrno();
  Seen seen = ScanDescriptors(process.Get(), device, out);
  if (seen == Seen::Done) seen = ScanMappings(process.Get(), out);
  if (seen != Seen::Done) return seen;
  return ScanThreads(process.Get(), pid, device, out);
}

}  // namespace

// Another namespace's /proc shows only its own processes, never those beyond it.
bool InFirstPidNamespace() {
  constexpr ino_t kFirstPidNamespace = 0xEFFFFFFCU;  // fixed by the kernel
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 && st.st_ino == kFirstPidNamespace;
}

OpenWriters FindOpenWriters(uint64_t device, bool whole) {
  OpenWriters out;
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return out;
  bool first = InFirstPidNamespace();
  Seen seen = ForEachNumber(proc, [&](const char* pid) {
    if (ScanProcess(proc, pid, device, out) != Seen::Refused) return Seen::Done;
    out.refused.push_back(std::strtol(pid, nullptr, 10));
    return whole ? Seen::Done : Seen::Refused;
  });
  out.complete = first && seen == Seen::Done && out.refused.empty();
  return out;
}

}  // namespace kovra
