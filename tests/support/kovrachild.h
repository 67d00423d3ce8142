#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kovra::testing {

// Holds children back until it is opened, so that runs start as close together as the system
// lets them: each child waits for the end of a pipe that closes for all at once.
class StartGate {
 public:
  StartGate();
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;
  ~StartGate();
  void Open();
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

struct KovraLaunch {
  std::string dir;  // the board directory, where the run starts
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // set for the run; KOVRA_KILL_AT only from here
  std::string outputPath;                  // standard output and error; /dev/null when empty
};

// Starts the real kovra binary; with a gate, it is executed only once the gate opens.
pid_t StartKovra(const KovraLaunch& launch, const StartGate* gate = nullptr);

// Waits for the child: its exit status, or 128 + the signal that ended it.
int WaitForKovra(pid_t pid);

constexpr int kKilledStatus = 128 + 9;

}  // namespace kovra::testing
