#pragma once

// What the file system says of a path, apart from any way of asking it: shared by the file
// systems and the directory index beneath them.

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace kovra {

// What lstat says a path is; symbolic links are never followed.
enum class FileKind { Missing, Regular, Directory, Link, Other };

// The kind of an lstat or fstat mode.
inline FileKind FileKindOfMode(unsigned mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Link;
  return FileKind::Other;
}

// How recent an answer of FindCaseBlind must be.
enum class Freshness {
  Now,       // it sees every change that finished before the call
  SameWalk,  // as recent as the lookup just before it: for the later components of one path
};

// A name found in a directory, and what lstat says it is.
struct DirEntry {
  std::string name;
  FileKind kind = FileKind::Missing;
  bool indexed = false;  // answered by a directory index, whose stamp then covers it
};

// What lstat or fstat says of a file.
struct FileStat {
  FileKind kind = FileKind::Missing;
  uint64_t size = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the epoch
  int64_t ctimeNs = 0;  // status change time: any write, chmod, link or rename changes it
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 0;
  uint32_t mode = 0;  // permission bits
  uint32_t uid = 0;
  uint32_t gid = 0;

  // One file under two names: the same inode on the same device.
  bool SameFile(const FileStat& other) const {
    return kind != FileKind::Missing && device == other.device && inode == other.inode;
  }
};

}  // namespace kovra
