/*
 * Starts the binary under test in a child process with a controlled environment, and turns its end
 * into one number. Arguments and environment are built before the fork, so that the child has
 * nothing to allocate after it. With a gate, the caller starts its children, calls Open and only
 * then waits for them; waiting earlier would block on children that still read from the pipe.
 */
#include "support/kovrachild.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kovra::testing {

StartGate::StartGate() {
  if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
}

StartGate::~StartGate() {
  for (int& fd : fds_)
    if (fd >= 0) ::close(fd);
}

void StartGate::Open() {
  ::close(fds_[1]);
  // Keeps the destructor from closing a number that another descriptor may have taken since.
  fds_[1] = -1;
}

namespace {

bool Overridden(const char* entry, const std::map<std::string, std::string>& env) {
  const char* equals = std::strchr(entry, '=');
  if (equals == nullptr) return false;
  std::string name(entry, static_cast<size_t>(equals - entry));
  return name == "KOVRA_KILL_AT" || name == "LANG" || name == "NO_COLOR" || env.count(name) != 0;
}

// The environment of the run: ours, less what the launch sets or a test must not pass on.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> all;
  for (char** e = environ; *e != nullptr; ++e)
    if (!Overridden(*e, env)) all.emplace_back(*e);
  all.emplace_back("LANG=C.UTF-8");
  for (const auto& [name, value] : env) all.push_back(name + "=" + value);
  return all;
}

// The result points into `strings`, which must outlive it and stay unchanged; the closing null
// ends the list for execve.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> raw;
  for (std::string& s : strings) raw.push_back(s.data());
  raw.push_back(nullptr);
  return raw;
}

// In the child, before exec: only calls that are safe after fork.
[[noreturn]] void ExecInChild(const KovraLaunch& launch, const StartGate* gate, char** argv,
                              char** envp) {
  // The directory changes first, so a relative outputPath is resolved inside launch.dir.
  if (::chdir(launch.dir.c_str()) != 0) ::_exit(126);
  const char* out = launch.outputPath.empty() ? "/dev/null" : launch.outputPath.c_str();
  // Appending lets successive runs share one output file.
  int outFd = ::open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (outFd < 0 || inFd < 0) ::_exit(126);
  ::dup2(inFd, 0);
  ::dup2(outFd, 1);
  ::dup2(outFd, 2);
  // The child inherited a write end too; while that stays open, its own read can never see the end
  // of the pipe.
  if (gate != nullptr) {
    ::close(gate->writeEnd());
    char byte = 0;
    for (;;) {
      ssize_t got = ::read(gate->readEnd(), &byte, 1);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    ::close(gate->readEnd());
  }
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

pid_t StartKovra(const KovraLaunch& launch, const StartGate* gate) {
  std::vector<std::string> args = {KOVRA_BINARY};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env = ChildEnvironment(launch.env);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) ExecInChild(launch, gate, argv.data(), envp.data());
  return pid;
}

int WaitForKovra(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  // Death by SIGKILL gives 128 + 9 = 137, which is kKilledStatus.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kovra::testing
