#include "e2e/e2e.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/cp437.h"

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

// A sort in batch mode that the tests start is planned first, on the same board: the plan's
// decisions must be the lines the sort then writes to its log, on every board they sort.
bool PlannedFirst(const Launch& launch) {
  if (launch.terminal || launch.whileRunning != nullptr) return false;
  // A plan does not run the upload check: it decides as if every upload passed it.
  if (launch.env.count("KOVRA_CHECK") != 0) return false;
  bool batch = false;
  for (const std::string& arg : launch.args) {
    std::string word;
    for (char c : arg) word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A plan with /JSON tells its decisions as JSON, compared by the JSON tests themselves.
    for (const char* other : {"/PLAN", "/TEST", "/JSON", "--HELP", "--VERSION", "/?"})
      if (word.find(other) != std::string::npos) return false;
    batch = batch || word.find("/BATCH") != std::string::npos;
  }
  return batch;
}

std::vector<std::string> Split(const std::string& text, const std::string& end) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t next = text.find(end, at);
    if (next == std::string::npos) next = text.size();
    lines.push_back(text.substr(at, next - at));
    at = next + end.size();
  }
  return lines;
}

// The decision lines of a plan's output: after its banner, before its summary, without the
// indented reasons.
std::vector<std::string> PlannedDecisions(const std::string& out) {
  std::vector<std::string> lines = Split(out, "\n"), decisions;
  for (size_t i = 2; i < lines.size() && lines[i].rfind("Plan: ", 0) != 0; ++i)
    if (!lines[i].empty() && lines[i][0] != ' ') decisions.push_back(lines[i]);
  return decisions;
}

// The lines a run added to kovra.log after its header that a plan tells on its output: not those
// it tells as warnings (the plan's `err`: an area's trouble, a failure's cause).
std::vector<std::string> LoggedDecisions(const std::string& before, const std::string& after,
                                         const std::string& warnings) {
  if (after.size() < before.size() || after.compare(0, before.size(), before) != 0) return {};
  std::vector<std::string> lines = Split(after.substr(before.size()), "\r\n"), decisions;
  for (size_t i = 3; i < lines.size(); ++i) {
    // The log holds code page 437; the plan's output and warnings show it as UTF-8.
    const std::string line = Cp437ToUtf8(lines[i]);
    // A failure's cause, indented under its line, is told at the end of a warning.
    bool warned = line.rfind("  ", 0) == 0
                      ? warnings.find(line.substr(2) + "\n") != std::string::npos
                      : warnings.find("kovra: " + line + "\n") != std::string::npos;
    if (!line.empty() && !warned) decisions.push_back(line);
  }
  return decisions;
}

Outcome RunOnce(const Launch& launch);

}  // namespace

Outcome RunKovraBinary(const Launch& launch) {
  if (!PlannedFirst(launch)) return RunOnce(launch);
  const std::string log = launch.dir + "/kovra.log";
  const std::string before = Slurp(log);
  Launch plan = launch;
  plan.args.push_back("/PLAN");
  const Outcome planned = RunOnce(plan);
  EXPECT_EQ(Slurp(log), before) << "the plan wrote to kovra.log";
  Outcome outcome = RunOnce(launch);
  // A run that aborts or refuses its command line decides nothing: its one line is no log line.
  if (outcome.status == 1 || outcome.status == 2) return outcome;
  EXPECT_EQ(PlannedDecisions(planned.out), LoggedDecisions(before, Slurp(log), planned.err))
      << "the plan of the board in " << launch.dir << " is not what its sort did:\n"
      << planned.out << planned.err;
  return outcome;
}

namespace {

Outcome RunOnce(const Launch& launch) {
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

}  // namespace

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
