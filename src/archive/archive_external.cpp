#include "archive/archive_external.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <thread>

#include "archive/archive_common.h"
#include "archive/archive_replacement.h"
#include "platform/posix.h"
#include "platform/runerror.h"

extern char** environ;

namespace kovra::archive_internal {

namespace {

constexpr std::chrono::seconds kDefaultTimeout{60};
constexpr long kMaxTimeoutSeconds = 7L * 24 * 3600;

std::string CurrentDirectory() {
  std::string buf(PATH_MAX, '\0');
  if (getcwd(buf.data(), buf.size()) == nullptr) {
    ThrowSystemError("cannot find the current directory", "", errno);
  }
  buf.resize(buf.find('\0'));
  return buf;
}

// The archiver runs in another directory, so relative paths must be made absolute first.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return CurrentDirectory() + "/" + path;
}

// A fresh directory of mode 0700, removed with everything in it when done.
class TempDirectory {
 public:
  // In TMPDIR when it is set, as temp_directory_path() reads it.
  TempDirectory() {
    std::error_code error;
    std::string base = std::filesystem::temp_directory_path(error).string();
    if (error) base = "/tmp";
    std::string pattern = base + "/kovra-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ThrowSystemError("cannot create a temporary directory in", base, errno);
    }
    path_ = pattern;
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void WriteMemberFile(const std::string& file, std::string_view data) {
  posix::UniqueFd fd(
      open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.Valid()) ThrowSystemError("cannot create", file, errno);
  posix::WriteAll(fd.Get(), data, file);
}

void RequireBareName(const std::string& path, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    Fail("cannot store a member in", path, "bad member name '" + name + "'");
  }
}

class SpawnSetup {
 public:
  explicit SpawnSetup(const std::string& directory) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    Check(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
    Check(posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0));
    Check(posix_spawn_file_actions_adddup2(&actions_, 1, 2));
    Check(posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str()));
    // Its own process group, so that a timeout kills whatever the archiver started too.
    Check(posix_spawnattr_setpgroup(&attributes_, 0));
    sigset_t none;
    sigemptyset(&none);
    Check(posix_spawnattr_setsigmask(&attributes_, &none));
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM}) {
      sigaddset(&defaults, sig);
    }
    Check(posix_spawnattr_setsigdefault(&attributes_, &defaults));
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
  static void Check(int rc) {
    if (rc != 0) ThrowSystemError("cannot prepare to run the archiver", "", rc);
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace

std::chrono::seconds ArchiverTimeout(const std::optional<std::string>& value) {
  if (!value || value->empty()) return kDefaultTimeout;
  long seconds = 0;
  for (char c : *value) {
    if (c < '0' || c > '9' || seconds > kMaxTimeoutSeconds) {
      seconds = -1;
      break;
    }
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds <= 0 || seconds > kMaxTimeoutSeconds) {
    throw RunError("KOVRA_ARCHIVER_TIMEOUT is not a number of seconds from 1 to " +
                   std::to_string(kMaxTimeoutSeconds) + ": '" + *value + "'");
  }
  return std::chrono::seconds(seconds);
}

ExternalArchiver::ExternalArchiver(FileSystem& fs, std::string variable,
                                   std::vector<std::string> command, std::chrono::seconds timeout)
    : fs_(fs), variable_(std::move(variable)), command_(std::move(command)), timeout_(timeout) {}

std::string ExternalArchiver::Describe() const {
  std::string joined;
  for (const std::string& word : command_) joined += (joined.empty() ? "" : " ") + word;
  return variable_ + " command '" + joined + "'";
}

void ExternalArchiver::PutDiz(const std::string& path, std::string_view diz) {
  RequireRegularFile(fs_, path);
  auto archive = fs_.OpenRead(path);
  FileStat st = archive->Stat();
  // The archiver may fail half-way through; this copy puts the old bytes back if it does.
  ReplacementFile backup(fs_, path, "backup");
  backup.CopyFrom(*archive, 0, st.size);
  archive.reset();
  try {
    Run(path, std::string(kDizName), diz);
  } catch (...) {
    backup.CommitReplacing(st);
    throw;
  }
}

void ExternalArchiver::Create(const std::string& path, const std::string& memberName,
                              std::string_view data) {
  RequireBareName(path, memberName);
  RequireMissing(fs_, path);
  try {
    Run(path, memberName, data);
  } catch (...) {
    // Whatever a failed archiver left at the path goes; the archiver's failure is the one told.
    try {
      if (fs_.Stat(path).kind != FileKind::Missing) fs_.Remove(path);
    } catch (const RunError&) {
    }
    throw;
  }
  if (fs_.Stat(path).kind != FileKind::Regular)
    Fail("the " + Describe() + " made no archive at", path, "it exited with status 0");
}

void ExternalArchiver::Run(const std::string& path, const std::string& memberName,
                           std::string_view data) const {
  TempDirectory dir;
  WriteMemberFile(dir.Path() + "/" + memberName, data);

  std::vector<std::string> args = command_;
  if (args[0].find('/') != std::string::npos) args[0] = Absolute(args[0]);
  args.push_back(Absolute(path));
  args.push_back(memberName);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  SpawnSetup setup(dir.Path());
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], setup.Actions(), setup.Attributes(), argv.data(), environ);
  if (rc != 0) ThrowSystemError("cannot run the " + Describe() + " for", path, rc);

  auto deadline = std::chrono::steady_clock::now() + timeout_;
  auto pause = std::chrono::milliseconds(1);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      int err = errno;
      kill(-pid, SIGKILL);
      ThrowSystemError("cannot wait for the " + Describe() + " for", path, err);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      Fail("the " + Describe() + " failed on", path,
           "it did not finish within the time limit of " + std::to_string(timeout_.count()) +
               " s and was killed");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  if (WIFSIGNALED(status)) {
    Fail("the " + Describe() + " failed on", path,
         "it was killed by signal " + std::to_string(WTERMSIG(status)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("the " + Describe() + " failed on", path,
         "it ended with exit status " + std::to_string(WEXITSTATUS(status)));
  }
}

}  // namespace kovra::archive_internal
