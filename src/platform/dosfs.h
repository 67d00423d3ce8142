#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/dirindex.h"
#include "platform/env.h"
#include "platform/filesystem.h"

namespace kovra {

// DOS paths on a Linux host: drive letters mapped through KOVRA_DRIVE_X, backslash or slash as
// separator, every component found case-blind as DOS would.
class DosFs {
 public:
  // `warn` receives one line, once per unmapped drive letter.
  DosFs(FileSystem& fs, EnvLookup env, std::function<void(const std::string&)> warn);

  FileSystem& host() { return fs_; }

  // The host path of a DOS path. Existing components are found case-blind; a component that does
  // not exist is taken as written, so the result also names a file about to be created.
  // Throws RunError for a drive without a mapping.
  std::string Resolve(std::string_view dosPath);

  // True only for a regular file: directories, links, devices and sockets do not count.
  bool Exists(std::string_view dosPath);
  bool IsDirectory(std::string_view dosPath);

  std::unique_ptr<InputFile> OpenRead(std::string_view dosPath);
  std::unique_ptr<OutputFile> OpenWrite(std::string_view dosPath, WriteMode mode);
  uint64_t Length(std::string_view dosPath);
  // Fails when `to` exists, as on DOS.
  void Rename(std::string_view from, std::string_view to);
  // Replaces `to` in one step when it exists.
  void RenameOver(std::string_view from, std::string_view to);
  void Remove(std::string_view dosPath);

 private:
  std::optional<std::string> DriveRoot(char letter);
  std::string FindComponent(const std::string& dir, const std::string& name);

  FileSystem& fs_;
  EnvLookup env_;
  std::function<void(const std::string&)> warn_;
  std::set<char> warnedDrives_;
};

// A file name taken from a list must name a file in one directory and nothing else.
bool IsPlainFileName(std::string_view name);

}  // namespace kovra
