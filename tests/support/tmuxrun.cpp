/*
 * Drives a tmux server by running one tmux client per request and reading back what it printed.
 * The constructor starts the server and notes the pane's process id. Tmux() then carries the later
 * requests, and Capture, Format and Send only build its arguments. WaitDead polls until the pane
 * is dead and Ending() can tell how, and the destructor kills the server.
 */
#include "support/tmuxrun.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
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
    // execvp takes an array of non-const char pointers that ends with a null pointer. The strings
    // still belong to argv.
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    ::_exit(127);
  }
  ::waitpid(pid, nullptr, 0);
  std::string text;
  std::array<char, 4096> buf{};
  // The child wrote through a duplicate of this descriptor, so the shared file offset now stands
  // after its output. pread takes its position from the text read so far and thus starts at byte
  // 0.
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

TmuxPane::TmuxPane(const std::string& command, int width, int height) {
  static int count = 0;
  // The process id and the counter together keep panes of parallel test programs, and of one
  // program, on separate sockets.
  socket_ = "kovra-tmux-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
  // remain-on-exit is set before the session is made, so even a command that ends at once leaves
  // its pane behind.
  Tmux({"start-server", ";", "set-option", "-g", "remain-on-exit", "on", ";", "new-session", "-d",
        "-s", session_, "-x", std::to_string(width), "-y", std::to_string(height), command});
  // The leading 0 turns empty output into "0" instead of making stoi throw. With pid_ 0, Ending()
  // skips /proc and asks tmux.
  pid_ = static_cast<pid_t>(std::stoi("0" + Format("#{pane_pid}")));
}

TmuxPane::~TmuxPane() {
  Tmux({"kill-server"});
}

std::string TmuxPane::Tmux(std::vector<std::string> args) const {
  args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
  return RunCapturingOutput(args);
}

std::vector<std::string> TmuxPane::Capture(const std::vector<std::string>& flags) const {
  std::vector<std::string> args = {"capture-pane", "-p", "-t", session_};
  args.insert(args.end(), flags.begin(), flags.end());
  return SplitLines(Tmux(args));
}

std::string TmuxPane::Format(const std::string& format) const {
  std::string out = Tmux({"display-message", "-p", "-t", session_, format});
  return out.substr(0, out.find('\n'));
}

void TmuxPane::Send(std::vector<std::string> keys) const {
  keys.insert(keys.begin(), {"send-keys", "-t", session_});
  Tmux(keys);
}

bool TmuxPane::WaitDead() {
  return WaitUntil([&] { return Format("#{pane_dead}") == "1" && !(ending_ = Ending()).empty(); });
}

// "exit N" or "signal N"; empty while the process runs. tmux 3.3 now and then leaves a dead
// pane's process unreaped, so a zombie's status is read from /proc.
std::string TmuxPane::Ending() const {
  if (pid_ != 0) {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold blanks or parentheses, so the
    // fields are counted from the last one. The first after it is field 3, the state, which makes
    // field[49] the 52nd.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat.substr(close + 1));
      std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
      if (field.empty() || field[0] != "Z" || field.size() < 50) return {};
      const int status = std::stoi(field[49]);  // exit_code, the 52nd field
      return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                 : "exit " + std::to_string(WEXITSTATUS(status));
    }
  }
  const std::string code = Format("#{pane_dead_status}");
  if (!code.empty()) return "exit " + code;
  const std::string sig = Format("#{pane_dead_signal}");
  return sig.empty() ? std::string() : "signal " + sig;
}

}  // namespace kovra::testing
