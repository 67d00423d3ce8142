#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dirindex.h"
#include "platform/env.h"
#include "platform/filesystem.h"

namespace kovra {

// DOS paths on a Linux host: drive letters mapped through KOVRA_DRIVE_X, backslash or slash as
// separator, every component found case-blind as DOS would. No component below the drive root (or
// the current directory, or "/") may be a symbolic link; the drive root itself may be one, since
// it is the operator's own mapping. ".." never leaves the drive root (or "/", or the current
// directory). Each root is made known to the host file system, which opens every directory
// beneath it without links. Failures name the DOS path as well as the host path.
//
// The directory of a path (the DOS path up to its last separator) is kept from one walk to the
// next when every component of it was found by the host's index in the very spelling asked for,
// and is used again only while the host's stamp is the one read before that walk
// (FileSystem::DirectoriesStamp, read after the changes when the lookup must be fresh). Why that
// answers as a new walk would: an exact spelling is never beaten by another, so the walk could
// only end elsewhere if one of those directories went or was replaced, or one above it, and each
// of those changes the stamp. Only the last component is then looked up.
class DosFs {
 public:
  // `warn` receives one line, once per drive letter that is not mapped or is mapped to something
  // other than a directory.
  DosFs(FileSystem& fs, EnvLookup env, std::function<void(const std::string&)> warn);

  FileSystem& host() { return fs_; }
  const EnvLookup& env() const { return env_; }
  // Where the warnings go from now on.
  void SetWarn(std::function<void(const std::string&)> warn) { warn_ = std::move(warn); }

  // The host path of a DOS path. Existing components are found case-blind; a component that does
  // not exist is taken as written, so the result also names a file about to be created.
  // Throws RunError for a drive without a mapping and for a component that is a symbolic link.
  std::string Resolve(std::string_view dosPath, Freshness freshness = Freshness::Now);

  // Resolve, with what lstat says the host path is (Missing when absent), taken from the index
  // where it knows, so that the caller needs no lstat of its own.
  struct Resolved {
    std::string host;
    FileKind kind = FileKind::Missing;
  };
  // Freshness::SameWalk: as recent as the lookup just before (for a second path looked up for the
  // same step, where a stale answer can only make a no-replace link or rename fail).
  Resolved ResolveWithKind(std::string_view dosPath, Freshness freshness = Freshness::Now);

  // Why a configured directory must not be used, as a failure line in the one message shape
  // ("cannot use \ (/): it is the host's root directory"), or nullopt when it may be: it must
  // not map to the host's root directory nor run through a symbolic link.
  std::optional<std::string> RefusedDirectory(std::string_view dosDir);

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
  // A DOS path on the host, as far as the walk got.
  struct Mapped {
    // The drive root, "/" or "" (the current directory) that `path` starts with; it outlives
    // the walk (a drive's root is kept in `roots_`).
    const std::string* base = nullptr;
    std::string path;
    std::optional<FileKind> kind;  // of the last component; empty when the walk cannot tell
    std::string link;              // the first component that is a symbolic link, if any
  };

  Mapped Map(std::string_view dosPath, Freshness freshness = Freshness::Now);
  Mapped Start(std::string_view whole, std::string_view& rest);
  bool Step(Mapped& m, std::string_view part, Freshness& freshness, bool& kept);
  Mapped MapFrom(Mapped m, std::string_view last, Freshness freshness);
  Mapped MapUsable(std::string_view dosPath,
                   Freshness freshness = Freshness::Now);  // throws for a symbolic link
  FileKind KindOf(const Mapped& mapped);
  const std::string* DriveRoot(char letter);
  std::optional<std::string> MapDrive(char letter);
  bool IsHostRoot(const std::string& path);
  void RenameHost(std::string_view from, std::string_view to, bool replace);
  // Tells the host file system of "/" or the current directory "" as a root, the first time.
  void AddRootOnce(const std::string& base);

  FileSystem& fs_;
  EnvLookup env_;
  std::function<void(const std::string&)> warn_;
  std::map<char, std::optional<std::string>> roots_;  // by upper-case letter, once looked up
  // Where ".." goes back to in the walk under way: each component's end in the path and its
  // kind. Kept, so that a walk allocates nothing of its own.
  std::vector<std::pair<size_t, std::optional<FileKind>>> walked_;
  // The directories of DOS paths walked before (by the DOS path up to its last separator), with
  // the host's stamp they hold for.
  struct KeptDirectory {
    Mapped dir;
    uint64_t stamp = 0;
  };
  static constexpr size_t kMaxKept = 1024;
  std::unordered_map<std::string, KeptDirectory, PathHash, std::equal_to<>> kept_;
  std::string part_;  // the component looked up, kept so that a lookup allocates nothing
  bool cwdRooted_ = false;
  bool slashRooted_ = false;
};

// A file name taken from a list must name a file in one directory and nothing else.
bool IsPlainFileName(std::string_view name);

}  // namespace kovra
