#include "e2e/e2e.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kovra::testing {

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Quote(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

Outcome RunKovraBinary(const Launch& launch) {
  char outPath[] = "/tmp/kovra-out-XXXXXX";
  char errPath[] = "/tmp/kovra-err-XXXXXX";
  int outFd = ::mkstemp(outPath);
  int errFd = ::mkstemp(errPath);
  int inPipe[2] = {-1, -1};
  if (launch.whileRunning != nullptr && ::pipe(inPipe) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv;
  if (launch.terminal) {
    std::string command = Quote(KOVRA_BINARY);
    for (const std::string& a : launch.args) command += " " + Quote(a);
    argv = {"/usr/bin/script", "-qefc", command, "/dev/null"};
  } else {
    argv.push_back(KOVRA_BINARY);
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(launch.dir.c_str()) != 0) ::_exit(126);
    int in = launch.whileRunning ? inPipe[0] : ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("NO_COLOR");
    for (const auto& [name, value] : launch.env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  if (launch.whileRunning) {
    ::close(inPipe[0]);
    launch.whileRunning(pid);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (launch.whileRunning) ::close(inPipe[1]);
  Outcome outcome;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = Slurp(outPath);
  outcome.err = Slurp(errPath);
  ::close(outFd);
  ::close(errFd);
  ::unlink(outPath);
  ::unlink(errPath);
  return outcome;
}

std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen");
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  int rc = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace kovra::testing
