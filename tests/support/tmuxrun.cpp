#include "support/tmuxrun.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <sstream>

namespace kovra::testing {

std::string RunCapturingOutput(const std::vector<std::string>& argv) {
  char path[] = "/tmp/kovra-tmux-XXXXXX";
  const int out = ::mkstemp(path);
  if (out < 0) return {};
  ::unlink(path);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::unsetenv("TMUX");
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    ::_exit(127);
  }
  ::waitpid(pid, nullptr, 0);
  std::string text;
  std::array<char, 4096> buf{};
  for (ssize_t n;
       (n = ::pread(out, buf.data(), buf.size(), static_cast<off_t>(text.size()))) > 0;) {
    text.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(out);
  return text;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kovra::testing
