#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/filesystem.h"

namespace kovra {

// What identifies one state of a file's bytes: a write changes the mtime, and anything that could
// set the mtime back changes the ctime, which no one but the kernel sets.
struct FileKey {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;

  static FileKey Of(const FileStat& st) {
    return {st.device, st.inode, st.size, st.mtimeNs, st.ctimeNs};
  }
  bool operator==(const FileKey&) const = default;
};

struct Hash128 {
  uint64_t low = 0;
  uint64_t high = 0;
  bool operator==(const Hash128&) const = default;
};

struct CachedHash {
  FileKey key;
  Hash128 hash;
};

// XXH3-128 of everything `in` gives from where it stands, read through `buffer` (its size is
// the size of each read).
Hash128 HashStream(InputFile& in, std::vector<char>& buffer);

// Gives `take` every entry of the cache at `path`, in increasing (device, inode) order. False
// when the cache is missing or damaged in any way (its length, its order, its checksum): then
// nothing `take` was given may be used.
bool ReadHashCache(FileSystem& fs, const std::string& path,
                   const std::function<void(const CachedHash&)>& take);

// Replaces the cache at `path` with `entries` in one step: written under a temporary name beside
// it, made durable, renamed over it. Throws RunError; the old cache then stays as it was.
void WriteHashCache(FileSystem& fs, const std::string& path, std::vector<CachedHash> entries);

}  // namespace kovra
