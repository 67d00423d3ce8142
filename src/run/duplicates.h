#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/filesystem.h"
#include "run/hashcache.h"
#include "run/runstate.h"

namespace kovra {

// The files of the file areas, found by size, and the uploads placed since: which of them holds
// the same bytes as an upload. Two files are the same only when their sizes, their XXH3-128 hashes
// and then every byte agree; hashes are made only for files whose size some upload has, and kept
// between runs in a cache that only ever saves a hash, never decides.
class Duplicates {
 public:
  // A directory of a file area: its host path, and the board's name of it (ends in a backslash).
  struct Directory {
    std::string host;
    std::string dos;
  };

  Duplicates(FileSystem& fs, std::string cachePath);

  // Takes in the regular files of `dirs` (a directory given twice is read once) and the hashes
  // the cache holds for them as they are now. `skip` tells the host path of a file that belongs to
  // no area (Kovra's own lists beside the files).
  void IndexAreas(const std::vector<Directory>& dirs,
                  const std::function<bool(const std::string&)>& skip);

  // The board's name of a file with the bytes of the upload at `uploadHost`, or nullopt. A file
  // that cannot be read is no proof of anything: it is taken for a different one.
  // `known`: what lstat said of the upload a moment ago, when the caller has it.
  std::optional<std::string> SameAs(const std::string& uploadHost, const FileStat* known = nullptr);

  // The upload that was at `uploadHost` (as `upload`, its lstat before, says) has been placed at
  // `placedHost`, which the board calls `placedDos`; later uploads are compared with it too.
  void Placed(const std::string& uploadHost, const FileStat& upload, const std::string& placedHost,
              const std::string& placedDos);

  // Writes the hashes of the areas' files made or confirmed in this run (not those of the uploads
  // placed) back into the cache, when they changed it.
  void SaveCache();

  // How many files were hashed in this run (not taken from the cache), and their bytes.
  uint64_t hashedFiles() const { return hashedFiles_; }
  uint64_t hashedBytes() const { return hashedBytes_; }

 private:
  // One of these per file of the areas, so packed: 60 bytes, not the 72 that the alignment of its
  // 64-bit fields would make of it. Its name lies in names_.
#pragma pack(push, 4)
  struct File {
    uint64_t size = 0;
    uint64_t inode = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    // Its hash as two words: a Hash128 member would be a misaligned object in a packed record.
    uint64_t hashLow = 0;
    uint64_t hashHigh = 0;
    uint32_t name = 0;  // where its NUL-ended name begins in names_ (see NameAt)
    uint32_t next = 0;  // the next file of its bucket, plus one (0: none)
    uint16_t dir = 0;   // of dirs_, which holds no more than the areas' directories
    bool hashed : 1 = false;
    bool fromCache : 1 = false;
    bool unreadable : 1 = false;
    bool chained : 1 = false;  // in the table its state says

    Hash128 Hashed() const { return Hash128{hashLow, hashHigh}; }
    void SetHash(const Hash128& h) {
      hashLow = h.low;
      hashHigh = h.high;
    }
  };
  // An upload placed in this run: only what finds it and names it. Its hash is not kept for the
  // next run (its ctime changes as its old name goes, after it was hashed, and learning the new
  // one would take an lstat of every upload); a later run hashes it when an upload of its size
  // comes.
  struct PlacedFile {
    uint64_t size = 0;
    uint64_t hash = 0;  // the low half of its XXH3-128: a match is only a reason to compare
    uint32_t name = 0;
    uint32_t next = 0;  // the next placed file of its bucket, plus one (by size, then by hash)
    uint16_t dir = 0;
    bool hashed = false;
    bool unreadable = false;
  };
#pragma pack(pop)
  static_assert(sizeof(File) == 60 && sizeof(PlacedFile) == 28);
  struct DirectoryEntry {
    Directory where;
    uint64_t device = 0;
  };

  uint16_t DirectoryOf(const std::string& hostDir, const std::string& dosDir);
  // Keeps a name; what NameAt takes to find it again.
  uint32_t AddName(std::string_view name);
  const char* NameAt(uint32_t at) const;
  std::string HostPath(uint32_t file) const;
  std::string HostPathOfPlaced(uint32_t placed) const;
  FileKey KeyOf(const File& f) const;
  void TakeCachedHashes();
  // Hashes the `size` bytes of the file at `path` into `hash`; false when it cannot be read or
  // holds fewer.
  bool Hash(const std::string& path, uint64_t size, Hash128& hash);
  bool HashOf(uint32_t file);
  bool SameBytes(const std::string& a, const std::string& b);
  // The table a file belongs in: not hashed yet by size, hashed by size and hash.
  struct Table {
    std::vector<uint32_t> buckets;  // the first file of each bucket, plus one
    size_t count = 0;
  };
  Table& TableOf(const File& f) {
    return f.hashed ? byHash_ : bySize_;
  }
  size_t BucketOf(const File& f, size_t buckets) const;
  // Puts a file into its table, growing it (and chaining every file of it again) when full.
  void Insert(uint32_t file);
  void Rechain(Table& table, bool hashed, size_t buckets);
  // Sets the bit of `size` in sizesSeen_, which grows with the files.
  void NoteSize(uint64_t size);
  bool MayHaveSize(uint64_t size) const;
  size_t BucketOfPlaced(const PlacedFile& p, size_t buckets) const;
  void InsertPlaced(uint32_t placed);
  // The name of an upload placed before whose bytes are those of the upload at `uploadHost`.
  std::optional<std::string> SameAsPlaced(const std::string& uploadHost, uint64_t size,
                                          const Hash128& hash);
  // Hashes the files of `size` not hashed yet, which then move to the table by hash.
  void HashAllOfSize(uint64_t size);

  FileSystem& fs_;
  std::string cachePath_;
  std::vector<DirectoryEntry> dirs_;
  std::unordered_map<std::string, uint16_t> dirByHost_;
  // Records in pieces of many, so that growing the store never holds it twice (a deque's pieces
  // of eight files lose a tenth to the allocator).
  template <typename T>
  class Pieces {
   public:
    static constexpr size_t kPiece = 4096;
    size_t size() const { return size_; }
    T& operator[](size_t i) { return pieces_[i / kPiece][i % kPiece]; }
    const T& operator[](size_t i) const { return pieces_[i / kPiece][i % kPiece]; }
    void push_back(const T& t) {
      if (size_ % kPiece == 0) pieces_.push_back(std::make_unique<T[]>(kPiece));
      pieces_.back()[size_++ % kPiece] = t;
    }

   private:
    std::vector<std::unique_ptr<T[]>> pieces_;
    size_t size_ = 0;
  };
  Pieces<File> files_;  // the areas' files
  Pieces<PlacedFile> placed_;
  std::vector<uint32_t> placedBuckets_;  // the first placed file of each bucket, plus one
  Table bySize_, byHash_;
  std::vector<bool> sizesSeen_;  // by size, a bit that is set for every size a file has
  // The names, NUL-ended, in blocks of kNameBlock bytes that never move: growing one string would
  // hold all of them twice for a moment, and leave up to as much again unused.
  static constexpr size_t kNameBlock = size_t{1} << 16;
  std::vector<std::unique_ptr<char[]>> names_;
  size_t nameFill_ = kNameBlock;  // bytes used of the last block
  std::vector<char> buffer_, other_;
  // The last upload hashed, for its record once it is placed.
  std::string lastUpload_;
  Hash128 lastHash_;
  bool cacheDirty_ = false;
  uint64_t hashedFiles_ = 0;
  uint64_t hashedBytes_ = 0;
};

// The name of the file, in the areas or placed earlier in the run, whose bytes are those of the
// upload at `uploadHost`; always nullopt without /DUP. The areas are indexed at the first call.
std::optional<std::string> DuplicateOf(Run& run, const std::string& uploadHost,
                                       const FileStat* known = nullptr);

// With /DUP: the upload at `uploadHost` (as `upload` says it was) now lies at `placedHost`,
// called `placedDos`.
void NotePlaced(Run& run, const std::string& uploadHost, const FileStat& upload,
                const std::string& placedHost, const std::string& placedDos);

// With /DUP: the hash cache in the state directory, brought up to date.
void SaveDuplicateCache(Run& run);

// The hash cache's name in the state directory.
constexpr std::string_view kHashCacheName = "hashes.kvc";

}  // namespace kovra
