#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kovra::testing {

// Runs a program (tmux, for the screen tests) with its arguments and returns what it printed. The
// output goes through a file: the tmux server that a client starts keeps the client's output open.
std::string RunCapturingOutput(const std::vector<std::string>& argv);

// The lines of a text, without their line ends.
std::vector<std::string> SplitLines(const std::string& text);

// A shell command in one pane of a tmux server of its own (`tmux -L`, no configuration), kept
// after the command ends so that its last screen and its exit status can be read. TERM and LANG
// belong in the command itself, since tmux sets TERM.
class TmuxPane {
 public:
  TmuxPane(const std::string& command, int width, int height);
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;
  ~TmuxPane();

  // A tmux command on this server; what it printed.
  std::string Tmux(std::vector<std::string> args) const;
  // capture-pane -p with `flags` (-e for colours, -J, -S for history): the pane's rows.
  std::vector<std::string> Capture(const std::vector<std::string>& flags) const;
  // A display-message format (#{pane_dead} ...), its first line.
  std::string Format(const std::string& format) const;
  // One send-keys with all of `keys`: they arrive together, as over ssh.
  void Send(std::vector<std::string> keys) const;

  // Polls until `done` holds, for at most 30 seconds.
  template <typename Done>
  bool WaitUntil(Done done) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits until the command has ended; then ending() tells how ("exit N" or "signal N").
  bool WaitDead();
  const std::string& ending() const { return ending_; }
  // The command's process id.
  pid_t Pid() const { return pid_; }
  // The pane, for a tmux command's -t.
  const std::string& target() const { return session_; }

 private:
  std::string Ending() const;

  std::string socket_;
  std::string session_ = "pane";
  pid_t pid_ = 0;
  std::string ending_;
};

}  // namespace kovra::testing
