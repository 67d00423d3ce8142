/*
 * Stores a member in an archive by running an outside command on it. Both PutDiz and Create go
 * through Run, which puts the member in a private directory, starts the command there and turns a
 * bad ending into an error. What differs is the way back after a failure: PutDiz restores a copy
 * taken beforehand, while Create deletes what appeared at a path that was empty before.
 */
#include "archive/archive_external.h"

#include <string>

#include "archive/archive_common.h"
#include "archive/archive_replacement.h"
#include "platform/runerror.h"

namespace kovra::archive_internal {

namespace {

constexpr std::chrono::seconds kDefaultTimeout{60};
constexpr long kMaxTimeoutSeconds = 7L * 24 * 3600;

// The name becomes both a file in the private directory and an argument, so it must be a single
// path component.
void RequireBareName(const std::string& path, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    Fail("cannot store a member in", path, "bad member name '" + name + "'");
  }
}

}  // namespace

std::chrono::seconds ArchiverTimeout(const std::optional<std::string>& value) {
  if (!value || value->empty()) return kDefaultTimeout;
  long seconds = 0;
  for (char c : *value) {
    // Testing the sum before each further digit keeps it at 6048009 or less, so a long run of
    // digits cannot overflow. A value such as 604801 passes the loop and is caught below.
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

ExternalArchiver::ExternalArchiver(FileSystem& fs, CommandRunner& commands, std::string variable,
                                   std::vector<std::string> command, std::chrono::seconds timeout)
    : fs_(fs),
      commands_(commands),
      variable_(std::move(variable)),
      command_(std::move(command)),
      timeout_(timeout) {}

// The archiver runs in another directory, so relative paths must be made absolute first.
std::string ExternalArchiver::Absolute(const std::string& path) const {
  if (!path.empty() && path[0] == '/') return path;
  return fs_.CurrentDirectory() + "/" + path;
}

std::string ExternalArchiver::Describe() const {
  std::string joined;
  // Words are joined without quoting, so the result suits messages but cannot be split back into
  // the command.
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
  // The copy is complete by now, and the archiver is free to rewrite or replace the file.
  archive.reset();
  try {
    Run(path, std::string(kDizName), diz);
  } catch (...) {
    // If this throws too, its error reaches the caller in place of the archiver's.
    backup.CommitReplacing(st);
    throw;
  }
}

void ExternalArchiver::Create(const std::string& path, const std::string& memberName,
                              std::string_view data) {
  RequireBareName(path, memberName);
  // Must come before the try block: the cleanup there removes whatever is at the path, which must
  // not be a file that was there earlier.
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
  // Exit status 0 alone does not prove that an archive was written.
  if (fs_.Stat(path).kind != FileKind::Regular)
    Fail("the " + Describe() + " made no archive at", path, "it exited with status 0");
}

void ExternalArchiver::Run(const std::string& path, const std::string& memberName,
                           std::string_view data) const {
  // Lives until Run returns, so the member file is there for as long as the command runs.
  PrivateDirectory dir;
  dir.WriteFile(memberName, data);

  std::vector<std::string> args = command_;
  // With a current directory of /home/u, "tools/arj" becomes "/home/u/tools/arj", while a bare
  // "arj" stays as it is. `command_` must hold at least one word.
  if (args[0].find('/') != std::string::npos) args[0] = Absolute(args[0]);
  args.push_back(Absolute(path));
  args.push_back(memberName);
  CommandOutcome outcome;
  try {
    // Nothing it says is kept: an archiver's chatter is no message of Kovra's.
    outcome = commands_.Run(args, timeout_, 0, {}, dir.Path());
  } catch (const RunError& e) {
    // It could not start: told as the archiver of this archive, not as a bare program name.
    Fail("cannot run the " + Describe() + " for", path, e.reason());
  }
  switch (outcome.end) {
    case CommandOutcome::End::Exited:
      if (outcome.code == 0) return;
      Fail("the " + Describe() + " failed on", path,
           "it ended with exit status " + std::to_string(outcome.code));
    case CommandOutcome::End::Signalled:
      Fail("the " + Describe() + " failed on", path,
           "it was killed by signal " + std::to_string(outcome.code));
    case CommandOutcome::End::TimedOut:
    case CommandOutcome::End::Abandoned:
      Fail("the " + Describe() + " failed on", path,
           "it did not finish within the time limit of " + std::to_string(timeout_.count()) +
               " s and was killed");
  }
}

}  // namespace kovra::archive_internal
