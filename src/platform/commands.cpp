/*
 * Runs programs without a shell under a time limit, and handles files around them: copies that
 * refuse an existing target, comparisons and a temporary directory. Run makes a pipe, starts the
 * program through SpawnSetup, hands its pid to a Child that sees to the reaping, and then loops in
 * Wait over the child's state, the abandon callback, the deadline and the pipe. The child leads
 * its own process group, which lets Child::Kill end it together with whatever is still in that
 * group.
 */
#include "platform/commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/posix.h"
#include "platform/runerror.h"

extern char** environ;

namespace kovra {

namespace {

// Written into a file nobody can swap before it has its name: see FileSystem::WriteNewFile.
void CopyIntoNewFile(FileSystem& fs, const std::string& from, const std::string& to) {
  auto in = fs.OpenRead(from);
  fs.WriteNewFile(to, [&](OutputFile& out) {
    char buf[65536];
    while (size_t n = in->Read(buf, sizeof buf)) out.Write(std::string_view(buf, n));
    // Flush and size check run inside the callback, while the new file has no name yet, so a short
    // copy throws before `to` appears.
    out.Sync();
    if (out.Stat().size != in->Stat().size)
      throw RunError("copy of " + from + " to " + to + " came out short");
  });
}

// The search path that execvp falls back on when PATH is not set.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

// Returns "" when the file can be executed. The type is checked before the permission because a
// directory usually has its execute bits set and would pass access().
std::string WhyNotExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "it is not a file";
  if (access(path.c_str(), X_OK) != 0) return std::strerror(errno);
  return "";
}

// The child's side: input from /dev/null, output and errors into `out`, a process group of its
// own (so that the whole of it can be killed), and the signals as a fresh program expects them.
class SpawnSetup {
 public:
  SpawnSetup(int out, const std::string& directory) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    Check(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
    Check(posix_spawn_file_actions_adddup2(&actions_, out, 1));
    Check(posix_spawn_file_actions_adddup2(&actions_, out, 2));
    if (!directory.empty())
      Check(posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str()));
    // Group 0 means a new group numbered after the child's own pid; Child::Kill relies on that
    // when it signals -pid_.
    Check(posix_spawnattr_setpgroup(&attributes_, 0));
    // A signal mask survives exec, so without this the program would start with whatever this
    // thread has blocked.
    sigset_t none;
    sigemptyset(&none);
    Check(posix_spawnattr_setsigmask(&attributes_, &none));
    // Ignored signals stay ignored across exec too; resetting SIGPIPE, for one, lets a program
    // that writes to a closed pipe end as usual.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM})
      sigaddset(&defaults, sig);
    Check(posix_spawnattr_setsigdefault(&attributes_, &defaults));
    // posix_spawn heeds the group, mask and default set above only when their flags are set here.
    Check(posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attributes() const { return &attributes_; }

 private:
  // The posix_spawn family returns its error number instead of setting errno, hence the parameter.
  static void Check(int rc) {
    if (rc != 0) ThrowSystemError("cannot prepare to run a command", rc);
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// A started child that is reaped whatever happens: a child still running when this goes (a
// time limit, a failure while waiting) is killed with its whole process group first.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) Kill();
  }

  // True once the child has ended; its wait status is then in `status`.
  bool Ended(int& status) {
    // With WNOHANG, waitpid gives 0 while the child runs, and reaped_ stays false. Once this has
    // returned true it must not be called again: the pid is then no longer ours to wait for, and
    // waitpid would fail and throw.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) reaped_ = true;
    if (done < 0 && errno != EINTR) ThrowSystemError("cannot wait for a command", errno);
    return reaped_;
  }
  void Kill() {
    // The child has not been reaped yet, so its pid, and the group of the same number, cannot have
    // passed to another process.
    kill(-pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// What the child writes is read as it comes, so that it never blocks on a full pipe; only the
// first `max` bytes are kept. False at the end of the pipe.
bool ReadAvailable(int fd, std::string& kept, size_t max) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      // The inner min keeps the subtraction from wrapping. With max 100 and 90 bytes kept, a read
      // of 20 appends 10; after that room is 0 and the rest is read but dropped.
      size_t room = max - std::min(max, kept.size());
      kept.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // An empty pipe that is still open counts as true, so the caller goes on watching it; other
    // errors are treated like its end.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

class RealCommandRunner : public CommandRunner {
 public:
  std::string WhyNotStartable(const std::string& program) override {
    if (program.find('/') != std::string::npos) return WhyNotExecutable(program);
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : kDefaultSearchPath;
    std::string firstRefusal;
    // The bound is <= so that an empty last entry is visited too. An empty entry means the current
    // directory: "/bin:" tries /bin and then ".".
    for (size_t at = 0; at <= dirs.size();) {
      size_t end = std::min(dirs.find(':', at), dirs.size());
      std::string candidate = end == at ? std::string(".") : dirs.substr(at, end - at);
      candidate.append("/").append(program);
      std::string why = WhyNotExecutable(candidate);
      if (why.empty()) return "";
      struct stat st {};
      // Only a candidate that exists but cannot be run is worth reporting, and the first one is
      // kept; a later directory may still hold a startable program.
      if (firstRefusal.empty() && stat(candidate.c_str(), &st) == 0)
        firstRefusal = candidate.append(": ").append(why);
      at = end + 1;
    }
    return firstRefusal.empty() ? "it is not found in PATH" : firstRefusal;
  }

  CommandOutcome Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                     size_t maxOutput, const std::function<bool()>& abandon,
                     const std::string& directory) override {
    int ends[2];
    // Close-on-exec keeps these two descriptors out of the program; the duplicates that SpawnSetup
    // puts at 1 and 2 do not inherit the flag and stay open.
    if (pipe2(ends, O_CLOEXEC) != 0) ThrowSystemError("cannot make a pipe for", argv.at(0), errno);
    posix::UniqueFd readEnd(ends[0]);
    posix::UniqueFd writeEnd(ends[1]);
    // ReadAvailable reads until the pipe is empty. A blocking read there would hold up the checks
    // of the limit and of abandon.
    fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow the strings in argv, which outlive the call; the cast only satisfies the
    // signature, as posix_spawnp does not change them.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    {
      SpawnSetup setup(writeEnd.Get(), directory);
      int rc =
          posix_spawnp(&pid, args[0], setup.Actions(), setup.Attributes(), args.data(), environ);
      if (rc != 0) ThrowSystemError("cannot run", argv[0], rc);
    }
    writeEnd = posix::UniqueFd();  // the pipe ends once the child (and what it started) is done
    Child child(pid);
    return Wait(child, readEnd.Get(), std::chrono::steady_clock::now() + limit, maxOutput, abandon);
  }

 private:
  static CommandOutcome Wait(Child& child, int out, std::chrono::steady_clock::time_point deadline,
                             size_t maxOutput, const std::function<bool()>& abandon) {
    // The child's end is seen at once through a pidfd; without one, the wait goes in small steps.
    posix::UniqueFd ended(static_cast<int>(syscall(SYS_pidfd_open, child.Pid(), 0)));
    CommandOutcome outcome;
    bool open = true;
    int status = 0;
    for (;;) {
      // Asked before the deadline, so a child that has ended by the time the limit passes is
      // reported with its own status, not as timed out.
      if (child.Ended(status)) break;
      if (abandon && abandon()) return Killed(child, CommandOutcome::End::Abandoned, outcome);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Killed(child, CommandOutcome::End::TimedOut, outcome);
      pollfd watched[2];
      nfds_t n = 0;
      // Once the pipe has ended it is no longer watched: poll would report the hangup at once each
      // time and the loop would spin.
      if (open) watched[n++] = {out, POLLIN, 0};
      if (ended.Valid()) watched[n++] = {ended.Get(), POLLIN, 0};
      // The step also bounds how long abandon goes unasked. Near the deadline the remaining time
      // wins: with 20 ms left, poll waits 20 and not 50.
      int step = ended.Valid() ? 50 : 10;
      poll(watched, n, static_cast<int>(std::min<long long>(left.count(), step)));
      if (open) open = ReadAvailable(out, outcome.output, maxOutput);
    }
    // The child may have written more between the last read and its end. This takes what is there
    // without waiting for the pipe to close, as a process it left behind may still hold the other
    // end.
    if (open) ReadAvailable(out, outcome.output, maxOutput);
    if (WIFSIGNALED(status)) {
      outcome.end = CommandOutcome::End::Signalled;
      outcome.code = WTERMSIG(status);
    } else {
      outcome.code = WEXITSTATUS(status);
    }
    return outcome;
  }

  // The output read so far stays in the outcome, and code is SIGKILL although end names the
  // reason, not Signalled.
  static CommandOutcome Killed(Child& child, CommandOutcome::End end, CommandOutcome& outcome) {
    child.Kill();
    outcome.end = end;
    outcome.code = SIGKILL;
    return outcome;
  }
};

}  // namespace

bool CopyFileNoReplace(FileSystem& fs, const std::string& from, const std::string& to) {
  // A link refuses an existing `to` by itself; only a copy needs the checks beforehand.
  if (fs.Link(from, to)) return true;
  if (fs.Kind(from) != FileKind::Regular) throw RunError("cannot copy", from, "not a file");
  if (fs.Kind(to) != FileKind::Missing) throw RunError("cannot copy to", to, "File exists");
  CopyIntoNewFile(fs, from, to);
  return false;
}

bool SameContents(FileSystem& fs, const std::string& a, const std::string& b) {
  FileStat sa = fs.Stat(a);
  FileStat sb = fs.Stat(b);
  if (sa.kind != FileKind::Regular || sb.kind != FileKind::Regular || sa.size != sb.size)
    return false;
  // Pieces of 1 MiB bound the memory used: files of 2.5 MiB are compared in three rounds. Two
  // empty files skip the loop and count as the same.
  constexpr size_t kPiece = size_t{1} << 20;
  for (uint64_t at = 0; at < sa.size; at += kPiece)
    if (fs.ReadAt(a, at, kPiece) != fs.ReadAt(b, at, kPiece)) return false;
  return true;
}

PrivateDirectory::PrivateDirectory() {
  std::error_code error;
  std::string base = std::filesystem::temp_directory_path(error).string();
  // The lookup fails when, for example, TMPDIR does not name a directory.
  if (error) base = "/tmp";
  std::string pattern = base + "/kovra-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    ThrowSystemError("cannot create a temporary directory in", base, errno);
  // mkdtemp has replaced the X's in place, so pattern now holds the real name.
  path_ = pattern;
}

PrivateDirectory::~PrivateDirectory() {
  std::error_code ignored;
  // The error_code form is used because an exception must not leave a destructor; what cannot be
  // removed stays behind.
  std::filesystem::remove_all(path_, ignored);
}

void PrivateDirectory::WriteFile(const std::string& name, std::string_view data) const {
  const std::string file = path_ + "/" + name;
  // With O_EXCL even a dangling symbolic link under this name is refused, rather than its target
  // being created.
  posix::UniqueFd fd(
      open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.Valid()) ThrowSystemError("cannot create", file, errno);
  posix::WriteAll(fd.Get(), data, file);
}

std::unique_ptr<CommandRunner> MakeRealCommandRunner() {
  return std::make_unique<RealCommandRunner>();
}

std::vector<std::string> CommandWords(std::string_view command) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    size_t start = i;
    while (i < command.size() && command[i] != ' ' && command[i] != '\t') ++i;
    // Trailing blanks leave start at the end with nothing after it, so no empty word is added: "a
    // b " gives "a" and "b".
    if (i > start) words.emplace_back(command.substr(start, i - start));
  }
  return words;
}

}  // namespace kovra
