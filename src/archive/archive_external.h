#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/commands.h"
#include "platform/filesystem.h"

namespace kovra::archive_internal {

// The time limit for an external archiver: 60 seconds, or `value` whole seconds when given.
// Throws RunError for anything but a positive whole number.
std::chrono::seconds ArchiverTimeout(const std::optional<std::string>& value);

// Runs an archiver named by the environment as `command... ARCHIVE MEMBER`, without a shell, in
// a private temporary directory that holds the member file, with no input and its output
// discarded. A failure leaves the archive's bytes as they were: PutDiz keeps a copy in the
// archive's directory until the archiver has succeeded, and Create removes what a failed
// archiver left at the path.
class ExternalArchiver {
 public:
  // `variable` (KOVRA_ARJ, ...) only names the command in messages.
  ExternalArchiver(FileSystem& fs, CommandRunner& commands, std::string variable,
                   std::vector<std::string> command, std::chrono::seconds timeout);

  void PutDiz(const std::string& path, std::string_view diz);
  void Create(const std::string& path, const std::string& memberName, std::string_view data);

 private:
  void Run(const std::string& path, const std::string& memberName, std::string_view data) const;
  // "KOVRA_ARJ command 'arj a -y'", for messages.
  std::string Describe() const;
  std::string Absolute(const std::string& path) const;

  FileSystem& fs_;
  CommandRunner& commands_;
  std::string variable_;
  std::vector<std::string> command_;
  std::chrono::seconds timeout_;
};

}  // namespace kovra::archive_internal
