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

// XXH3-128 of everything `in` gives from where it stands, but of no more than `limit` bytes,
// read through `buffer` (its size is the size of each read); `read` receives how many it hashed.
Hash128 HashStream(InputFile& in, std::vector<char>& buffer, uint64_t limit = UINT64_MAX,
                   uint64_t* read = nullptr);

// Gives `take` every entry of the cache at `path`, in increasing (device, inode) order. False
// when the cache is missing or damaged in any way (its length, its order, its checksum): then
// nothing `take` was given may be used.
bool ReadHashCache(FileSystem& fs, const std::string& path,
                   const std::function<void(const CachedHash&)>& take);

// Replaces the cache at `path` with the `count` entries that `entry` gives for 0 to count - 1, in
// increasing (device, inode) order and each file once, in one step: written under a temporary
// name beside it, made durable, renamed over it. Throws RunError; the old cache then stays.
void WriteHashCacheInOrder(FileSystem& fs, const std::string& path, size_t count,
                           const std::function<CachedHash(size_t)>& entry);

// The same for `entries` in any order; a file given twice is kept once.
void WriteHashCache(FileSystem& fs, const std::string& path, std::vector<CachedHash> entries);

// The order of the cache's entries.
inline bool KeyBefore(const FileKey& a, const FileKey& b) {
  return a.device != b.device ? a.device < b.device : a.inode < b.inode;
}

}  // namespace kovra
