/*
 * Hashes file contents with XXH3-128 and keeps the results between runs in a checksummed binary
 * file. Reading streams that file in pieces, handing out entries while it checks order and sums
 * the bytes, so the verdict comes only after the last entry. Writing sums the same bytes in the
 * same order, into a temporary file that then replaces the old one. Both sides depend on entries
 * rising strictly by device and inode.
 */
#include "run/hashcache.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/bytecodec.h"
#include "platform/posix.h"
#include "platform/runerror.h"

namespace kovra {

namespace {

// The layout: the magic, the count of entries, the entries of seven 64-bit words, all
// little-endian (a plain copy on the machines boards run on), and an XXH3-64 of all that before
// it.
constexpr std::string_view kMagic = "KOVRAHC1";
constexpr size_t kWords = 7;
constexpr size_t kEntryBytes = kWords * 8;
constexpr size_t kHeadBytes = 16;
constexpr size_t kTailBytes = 8;
// Far more files than a board's areas hold; a count beyond it is damage, not a board.
constexpr uint64_t kMaxEntries = uint64_t{1} << 24;
// A piece is 1024 * 56 = 57344 bytes, so memory stays constant however many entries there are.
constexpr size_t kEntriesPerPiece = 1024;

// The word order here is the file format: GetEntry reads the same offsets, and a change to one
// needs the other and a new magic.
void PutEntry(char* at, const CachedHash& e) {
  const uint64_t words[kWords] = {e.key.device,
                                  e.key.inode,
                                  e.key.size,
                                  static_cast<uint64_t>(e.key.mtimeNs),
                                  static_cast<uint64_t>(e.key.ctimeNs),
                                  e.hash.low,
                                  e.hash.high};
  for (size_t w = 0; w < kWords; ++w) StoreLe64(at + 8 * w, words[w]);
}

CachedHash GetEntry(const char* at) {
  CachedHash e;
  e.key.device = LoadLe64(at);
  e.key.inode = LoadLe64(at + 8);
  e.key.size = LoadLe64(at + 16);
  e.key.mtimeNs = static_cast<int64_t>(LoadLe64(at + 24));
  e.key.ctimeNs = static_cast<int64_t>(LoadLe64(at + 32));
  e.hash.low = LoadLe64(at + 40);
  e.hash.high = LoadLe64(at + 48);
  return e;
}

// Reads exactly `n` bytes; false when the file ends first.
bool ReadFully(InputFile& in, char* buf, size_t n) {
  // One read may give less than asked, so it goes on until `n` is used up.
  while (n > 0) {
    size_t got = in.Read(buf, n);
    if (got == 0) return false;
    buf += got;
    n -= got;
  }
  return true;
}

struct Xxh64State {
  Xxh64State() : state(XXH3_createState()) {
    if (state == nullptr) throw std::bad_alloc();
    XXH3_64bits_reset(state);
  }
  ~Xxh64State() { XXH3_freeState(state); }
  Xxh64State(const Xxh64State&) = delete;
  Xxh64State& operator=(const Xxh64State&) = delete;
  void Update(const char* p, size_t n) { XXH3_64bits_update(state, p, n); }
  uint64_t Digest() const { return XXH3_64bits_digest(state); }
  XXH3_state_t* state;
};

}  // namespace

Hash128 HashStream(InputFile& in, std::vector<char>& buffer, uint64_t limit, uint64_t* read) {
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                 &XXH3_freeState);
  if (!state) throw std::bad_alloc();
  XXH3_128bits_reset(state.get());
  uint64_t done = 0;
  while (done < limit) {
    // With a limit of 10 and a buffer of 4 the reads ask for 4, 4 and 2 bytes, never past the
    // limit.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - done));
    size_t n = in.Read(buffer.data(), want);
    if (n == 0) break;
    XXH3_128bits_update(state.get(), buffer.data(), n);
    done += n;
  }
  // Less than `limit` here means the input ended early; the hash then covers only what was read.
  if (read) *read = done;
  XXH128_hash_t h = XXH3_128bits_digest(state.get());
  return {h.low64, h.high64};
}

bool ReadHashCache(FileSystem& fs, const std::string& path,
                   const std::function<void(const CachedHash&)>& take) {
  // A cache that cannot be read is one that is not there: every hash is made again.
  try {
    if (fs.Kind(path) != FileKind::Regular) return false;
    std::unique_ptr<InputFile> in = fs.OpenRead(path);
    const uint64_t length = in->Stat().size;
    char head[kHeadBytes];
    if (length < kHeadBytes + kTailBytes || !ReadFully(*in, head, sizeof head) ||
        std::string_view(head, kMagic.size()) != kMagic)
      return false;
    const uint64_t count = LoadLe64(head + 8);
    // The count is bounded first, so the product cannot overflow. Two entries need exactly 16 + 2
    // * 56 + 8 = 136 bytes; a file cut short or with bytes added is refused before any entry is
    // given out.
    if (count > kMaxEntries || length != kHeadBytes + count * kEntryBytes + kTailBytes)
      return false;
    Xxh64State sum;
    sum.Update(head, sizeof head);
    std::vector<char> piece(kEntriesPerPiece * kEntryBytes);
    FileKey last;
    for (uint64_t done = 0; done < count;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(count - done, kEntriesPerPiece));
      if (!ReadFully(*in, piece.data(), n * kEntryBytes)) return false;
      sum.Update(piece.data(), n * kEntryBytes);
      for (size_t i = 0; i < n; ++i, ++done) {
        CachedHash e = GetEntry(piece.data() + i * kEntryBytes);
        // An equal key fails too, so a file listed twice counts as damage. The first entry has
        // nothing to be compared with.
        if (done > 0 && !KeyBefore(last, e.key)) return false;
        last = e.key;
        take(e);
      }
    }
    char tail[kTailBytes];
    // The tail is not part of the sum. An empty cache skips the loop but is still checked here.
    return ReadFully(*in, tail, sizeof tail) && LoadLe64(tail) == sum.Digest();
  } catch (const RunError&) {
    return false;
  }
}

void WriteHashCacheInOrder(FileSystem& fs, const std::string& path, size_t count,
                           const std::function<CachedHash(size_t)>& entry) {
  const std::string temp = path + ".new";
  // CreateNew needs the name free, and an interrupted write may have left its file there.
  if (fs.Kind(temp) != FileKind::Missing) fs.Remove(temp);
  {
    std::unique_ptr<OutputFile> out = fs.OpenWrite(temp, WriteMode::CreateNew);
    Xxh64State sum;
    char head[kHeadBytes];
    std::memcpy(head, kMagic.data(), kMagic.size());
    StoreLe64(head + 8, count);
    sum.Update(head, sizeof head);
    out->Write(std::string_view(head, sizeof head));
    std::vector<char> piece(kEntriesPerPiece * kEntryBytes);
    for (size_t at = 0; at < count; at += kEntriesPerPiece) {
      size_t n = std::min(count - at, kEntriesPerPiece);
      // `entry` is asked once for each index, in rising order; its keys are not checked here, and
      // ReadHashCache would refuse a file out of order.
      for (size_t i = 0; i < n; ++i) PutEntry(piece.data() + i * kEntryBytes, entry(at + i));
      sum.Update(piece.data(), n * kEntryBytes);
      out->Write(std::string_view(piece.data(), n * kEntryBytes));
    }
    char tail[kTailBytes];
    StoreLe64(tail, sum.Digest());
    out->Write(std::string_view(tail, sizeof tail));
    // The contents must be on the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    out->Sync();
  }
  fs.Rename(temp, path, true);
  // The rename is an entry in the directory, which needs its own sync to outlast a crash.
  fs.SyncDirectory(posix::DirName(path));
}

void WriteHashCache(FileSystem& fs, const std::string& path, std::vector<CachedHash> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const CachedHash& a, const CachedHash& b) { return KeyBefore(a.key, b.key); });
  // Only neighbours are compared, hence the sort before. Which of several entries for one file
  // stays is not defined, as std::sort does not keep the order of equals.
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const CachedHash& a, const CachedHash& b) {
                              // Neither before the other means the same device and inode; size and
                              // times may differ.
                              return !KeyBefore(a.key, b.key) && !KeyBefore(b.key, a.key);
                            }),
                entries.end());
  WriteHashCacheInOrder(fs, path, entries.size(), [&](size_t i) { return entries[i]; });
}

}  // namespace kovra
