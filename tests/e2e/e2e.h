#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kovra::testing {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

struct Launch {
  Launch(std::string d, std::vector<std::string> a) : dir(std::move(d)), args(std::move(a)) {}
  std::string dir;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool terminal = false;  // run under a pseudo-terminal, as an operator would
  // Called with the child's pid while it runs (for signals); the run is then given stdin as a pipe.
  void (*whileRunning)(int pid) = nullptr;
};

// Runs the real kovra binary and waits for it.
Outcome RunKovraBinary(const Launch& launch);

// Runs a shell command line from a test (for the archive readers); returns its output.
std::string Shell(const std::string& command, int* status = nullptr);

}  // namespace kovra::testing
