#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/filesystem.h"

namespace kovra {

// Puts a verified copy of host file `from` at `to`: a second link where the file system allows it,
// otherwise a copy into a new file that gets its name only once it is flushed and size-checked
// (FileSystem::WriteNewFile), so that nothing can be swapped in before. Fails, leaving nothing
// behind, when `to` exists. `from` is never touched. Returns true for a link, false for a copy.
bool CopyFileNoReplace(FileSystem& fs, const std::string& from, const std::string& to);

// Whether two regular files hold the same bytes (read in pieces, so any size will do).
bool SameContents(FileSystem& fs, const std::string& a, const std::string& b);

// The words of a command that names a program and its arguments (an archiver, the upload
// check): split at blanks and tabs, with no quoting rules, as no shell reads them.
std::vector<std::string> CommandWords(std::string_view command);

// How a program run under a time limit ended.
struct CommandOutcome {
  enum class End { Exited, Signalled, TimedOut, Abandoned };
  End end = End::Exited;
  int code = 0;        // the exit status, or the signal that ended it
  std::string output;  // the start of what it wrote to standard output and error
};

// Runs programs from an argument vector, never through a shell; tests use a double that records
// the calls and answers from a script.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Why `program` cannot be started ("not found in PATH", "Permission denied"), or "" when it
  // can: a name with a slash is taken as a path, any other is searched in PATH.
  virtual std::string WhyNotStartable(const std::string& program) = 0;
  // Runs `argv` in `directory` (the current one when empty) with standard input from /dev/null
  // and standard output and error captured (at most `maxOutput` bytes kept; the rest is read and
  // dropped), in a process group of its own that is killed when `limit` has passed or `abandon`
  // returns true. Throws RunError when the program cannot be started.
  virtual CommandOutcome Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                             size_t maxOutput, const std::function<bool()>& abandon,
                             const std::string& directory) = 0;
};

// A fresh directory of mode 0700 in TMPDIR (or /tmp), removed with everything in it when this
// goes: where a program is given files to work on that nobody else can swap.
class PrivateDirectory {
 public:
  PrivateDirectory();
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  ~PrivateDirectory();
  const std::string& Path() const { return path_; }
  // Creates the file `name` in it holding `data`; fails when the name exists.
  void WriteFile(const std::string& name, std::string_view data) const;

 private:
  std::string path_;
};

std::unique_ptr<CommandRunner> MakeRealCommandRunner();

// The commands of a dry run: asked whether a program can start, `real` answers; a program is
// never run, and ends as if it had exited with status 0 and said nothing.
class PassingCommandRunner : public CommandRunner {
 public:
  explicit PassingCommandRunner(CommandRunner& real) : real_(real) {}
  std::string WhyNotStartable(const std::string& program) override {
    return real_.WhyNotStartable(program);
  }
  CommandOutcome Run(const std::vector<std::string>&, std::chrono::milliseconds, size_t,
                     const std::function<bool()>&, const std::string&) override {
    return {};
  }

 private:
  CommandRunner& real_;
};

}  // namespace kovra
