#include "run/duplicates.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "platform/dirindex.h"
#include "platform/posix.h"
#include "platform/runerror.h"
#include "run/board.h"
#include "run/descriptions.h"

namespace kovra {

namespace {

// The size of each read for hashing and comparing: large enough that the calls cost nothing
// beside the bytes, small enough to stay in the cache of the core.
constexpr size_t kPiece = size_t{256} << 10;

// Reads up to `n` bytes, fewer only at the end.
size_t ReadUpTo(InputFile& in, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    size_t got = in.Read(buf + done, n - done);
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace

Duplicates::Duplicates(FileSystem& fs, std::string cachePath)
    : fs_(fs), cachePath_(std::move(cachePath)) {}

uint16_t Duplicates::DirectoryOf(const std::string& hostDir, const std::string& dosDir) {
  auto [at, fresh] = dirByHost_.try_emplace(hostDir, static_cast<uint16_t>(dirs_.size()));
  if (fresh) {
    if (dirs_.size() > UINT16_MAX) throw RunError("too many file area directories to compare");
    FileStat st;
    try {
      st = fs_.Stat(hostDir);
    } catch (const RunError&) {
      // Only the cache needs the device: a hash kept under device 0 is never found again.
    }
    dirs_.push_back({{hostDir, dosDir}, st.device});
  }
  return at->second;
}

uint32_t Duplicates::AddName(std::string_view name) {
  if (nameFill_ + name.size() + 1 > kNameBlock) {
    names_.push_back(std::make_unique_for_overwrite<char[]>(kNameBlock));
    nameFill_ = 0;
  }
  char* at = names_.back().get() + nameFill_;
  std::memcpy(at, name.data(), name.size());
  at[name.size()] = '\0';
  const size_t where = (names_.size() - 1) * kNameBlock + nameFill_;
  nameFill_ += name.size() + 1;
  return static_cast<uint32_t>(where);
}

const char* Duplicates::NameAt(uint32_t at) const {
  return names_[at / kNameBlock].get() + at % kNameBlock;
}

std::string Duplicates::HostPath(uint32_t file) const {
  const File& f = files_[file];
  return JoinPath(dirs_[f.dir].where.host, NameAt(f.name));
}

std::string Duplicates::HostPathOfPlaced(uint32_t placed) const {
  const PlacedFile& p = placed_[placed];
  return JoinPath(dirs_[p.dir].where.host, NameAt(p.name));
}

FileKey Duplicates::KeyOf(const File& f) const {
  return {dirs_[f.dir].device, f.inode, f.size, f.mtimeNs, f.ctimeNs};
}

void Duplicates::IndexAreas(const std::vector<Directory>& dirs,
                            const std::function<bool(const std::string&)>& skip) {
  std::set<std::pair<uint64_t, uint64_t>> seen;
  for (const Directory& d : dirs) {
    FileStat ds;
    try {
      ds = fs_.Stat(d.host);
    } catch (const RunError&) {
      continue;  // an area that cannot be looked at holds nothing to compare with
    }
    if (ds.kind != FileKind::Directory || !seen.insert({ds.device, ds.inode}).second) continue;
    uint16_t dir = DirectoryOf(d.host, d.dos);
    for (const std::string& name : fs_.List(d.host)) {
      std::string path = JoinPath(d.host, name);
      if (skip(path)) continue;
      FileStat st;
      try {
        st = fs_.Stat(path);
      } catch (const RunError&) {
        continue;
      }
      if (st.kind != FileKind::Regular) continue;
      File f;
      f.size = st.size;
      f.inode = st.inode;
      f.mtimeNs = st.mtimeNs;
      f.ctimeNs = st.ctimeNs;
      f.dir = dir;
      f.name = AddName(name);
      files_.push_back(f);
    }
  }
  TakeCachedHashes();
  for (uint32_t i = 0; i < files_.size(); ++i) Insert(i);
}

// The cache's entries come in (device, inode) order: one pass over the areas' files in that
// order finds each entry's file. An entry counts only when the file is as it was when hashed.
void Duplicates::TakeCachedHashes() {
  std::vector<uint32_t> order(files_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto& before = KeyBefore;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return before(KeyOf(files_[a]), KeyOf(files_[b])); });
  size_t next = 0;
  uint64_t entries = 0, taken = 0;
  bool whole = ReadHashCache(fs_, cachePath_, [&](const CachedHash& e) {
    ++entries;
    while (next < order.size() && before(KeyOf(files_[order[next]]), e.key)) ++next;
    for (size_t i = next; i < order.size(); ++i) {
      File& f = files_[order[i]];
      FileKey key = KeyOf(f);
      if (before(e.key, key)) break;
      if (key == e.key && !f.hashed) {
        f.SetHash(e.hash);
        f.hashed = f.fromCache = true;
        ++taken;
      }
    }
  });
  if (!whole) {
    for (uint32_t i = 0; i < files_.size(); ++i) {
      File& f = files_[i];
      if (f.fromCache) f.hashed = f.fromCache = false;
    }
    taken = 0;
  }
  // A cache that was damaged, or that holds files gone or changed since, is written anew.
  cacheDirty_ = !whole || entries != taken;
}

// The key a file's hash is kept under comes from an lstat made before the file is read: a file
// that changes while it is read gets a new ctime, so its hash is never taken for the new bytes.
bool Duplicates::Hash(const std::string& path, uint64_t size, Hash128& hash) {
  if (buffer_.empty()) buffer_.resize(kPiece);
  try {
    std::unique_ptr<InputFile> in = fs_.OpenRead(path);
    uint64_t read = 0;
    hash = HashStream(*in, buffer_, size, &read);
    ++hashedFiles_;
    hashedBytes_ += read;
    return read == size;
  } catch (const RunError&) {
    return false;
  }
}

bool Duplicates::HashOf(uint32_t file) {
  File& f = files_[file];
  if (f.hashed) return true;
  Hash128 made;
  if (f.unreadable || !Hash(HostPath(file), f.size, made)) {
    f.unreadable = true;
    return false;
  }
  f.SetHash(made);
  f.hashed = true;
  cacheDirty_ = true;
  return true;
}

bool Duplicates::SameBytes(const std::string& a, const std::string& b) {
  if (buffer_.empty()) buffer_.resize(kPiece);
  if (other_.empty()) other_.resize(kPiece);
  try {
    std::unique_ptr<InputFile> in = fs_.OpenRead(a);
    std::unique_ptr<InputFile> them = fs_.OpenRead(b);
    if (in->Stat().size != them->Stat().size) return false;
    for (;;) {
      size_t n = ReadUpTo(*in, buffer_.data(), buffer_.size());
      size_t m = ReadUpTo(*them, other_.data(), other_.size());
      if (n != m || std::memcmp(buffer_.data(), other_.data(), n) != 0) return false;
      if (n < buffer_.size()) return true;
    }
  } catch (const RunError&) {
    return false;
  }
}

size_t Duplicates::BucketOf(const File& f, size_t buckets) const {
  uint64_t mixed = f.size * 0x9E3779B97F4A7C15ULL;
  if (f.hashed) mixed ^= f.hashLow;
  return static_cast<size_t>(mixed >> 20) & (buckets - 1);
}

void Duplicates::Rechain(Table& table, bool hashed, size_t buckets) {
  table.buckets.assign(buckets, 0);
  for (uint32_t i = 0; i < files_.size(); ++i) {
    File& f = files_[i];
    if (f.hashed != hashed || !f.chained) continue;
    uint32_t& head = table.buckets[BucketOf(f, buckets)];
    f.next = head;
    head = i + 1;
  }
}

void Duplicates::Insert(uint32_t file) {
  File& f = files_[file];
  if (f.unreadable) return;
  NoteSize(f.size);
  Table& table = TableOf(f);
  f.chained = true;
  // Chains of one to two files: a bucket costs as much as the link in a file, and one more look
  // at a record is less than the room of a table twice as long.
  if (++table.count > 2 * table.buckets.size()) {
    f.next = 0;
    // Chains every file of the table again, this one among them (it counts as in it already).
    Rechain(table, f.hashed, std::max<size_t>(64, table.buckets.size() * 2));
    return;
  }
  uint32_t& head = table.buckets[BucketOf(f, table.buckets.size())];
  f.next = head;
  head = file + 1;
}

void Duplicates::NoteSize(uint64_t size) {
  // A bit for each size among eight times as many bits as files: most sizes no file has are told
  // apart without a look at any file.
  const size_t files = files_.size() + placed_.size();
  auto bit = [this](uint64_t n) {
    return static_cast<size_t>((n * 0x9E3779B97F4A7C15ULL) >> 20) % sizesSeen_.size();
  };
  if (sizesSeen_.size() < 8 * files) {
    sizesSeen_.assign(std::max<size_t>(1024, 16 * files), false);
    for (uint32_t i = 0; i < files_.size(); ++i) sizesSeen_[bit(files_[i].size)] = true;
    for (uint32_t i = 0; i < placed_.size(); ++i) sizesSeen_[bit(placed_[i].size)] = true;
  }
  sizesSeen_[bit(size)] = true;
}

bool Duplicates::MayHaveSize(uint64_t size) const {
  return !sizesSeen_.empty() &&
         sizesSeen_[(size * 0x9E3779B97F4A7C15ULL >> 20) % sizesSeen_.size()];
}

void Duplicates::HashAllOfSize(uint64_t size) {
  if (bySize_.buckets.empty()) return;
  File probe;
  probe.size = size;
  uint32_t* link = &bySize_.buckets[BucketOf(probe, bySize_.buckets.size())];
  std::vector<uint32_t> hashed;
  while (*link != 0) {
    uint32_t i = *link - 1;
    File& f = files_[i];
    if (f.size != size) {
      link = &f.next;
      continue;
    }
    *link = f.next;  // out of the table by size
    f.chained = false;
    --bySize_.count;
    if (HashOf(i)) hashed.push_back(i);
  }
  // Once every file waiting for its hash has it, the table by size is of no more use.
  if (bySize_.count == 0) bySize_.buckets = std::vector<uint32_t>();
  for (uint32_t i : hashed) Insert(i);
}

std::optional<std::string> Duplicates::SameAs(const std::string& uploadHost,
                                              const FileStat* known) {
  FileStat st;
  try {
    st = known ? *known : fs_.Stat(uploadHost);
  } catch (const RunError&) {
    return std::nullopt;
  }
  if (st.kind != FileKind::Regular || !MayHaveSize(st.size)) return std::nullopt;
  HashAllOfSize(st.size);
  File probe;
  probe.size = st.size;
  probe.hashed = true;
  Hash128 hash;
  if (!Hash(uploadHost, st.size, hash)) return std::nullopt;
  probe.SetHash(hash);
  lastUpload_ = uploadHost;
  lastHash_ = hash;
  if (!byHash_.buckets.empty()) {
    for (uint32_t at = byHash_.buckets[BucketOf(probe, byHash_.buckets.size())]; at != 0;
         at = files_[at - 1].next) {
      const File& f = files_[at - 1];
      if (f.size != probe.size || !(f.Hashed() == hash)) continue;
      std::string path = HostPath(at - 1);
      // Equal hashes are not yet equal bytes: nobody can make a file to collide with another.
      if (path != uploadHost && SameBytes(uploadHost, path))
        return dirs_[f.dir].where.dos + NameAt(f.name);
    }
  }
  return SameAsPlaced(uploadHost, st.size, hash);
}

size_t Duplicates::BucketOfPlaced(const PlacedFile& p, size_t buckets) const {
  File probe;
  probe.size = p.size;
  probe.hashed = p.hashed;
  probe.hashLow = p.hash;
  return BucketOf(probe, buckets);
}

// The placed uploads of one size that have no hash yet wait in the bucket of their size; the rest
// lie in the bucket of their size and hash, so that many uploads of one size cost no walk through
// all of them.
std::optional<std::string> Duplicates::SameAsPlaced(const std::string& uploadHost, uint64_t size,
                                                    const Hash128& hash) {
  if (placedBuckets_.empty()) return std::nullopt;
  PlacedFile probe;
  probe.size = size;
  uint32_t* link = &placedBuckets_[BucketOfPlaced(probe, placedBuckets_.size())];
  while (*link != 0) {
    uint32_t i = *link - 1;
    PlacedFile& p = placed_[i];
    if (p.hashed || p.size != size || p.unreadable) {
      link = &p.next;
      continue;
    }
    Hash128 made;
    if (!Hash(HostPathOfPlaced(i), size, made)) {
      p.unreadable = true;
      link = &p.next;
      continue;
    }
    p.hash = made.low;
    p.hashed = true;
    *link = p.next;  // into the bucket of its hash
    uint32_t& head = placedBuckets_[BucketOfPlaced(p, placedBuckets_.size())];
    p.next = head;
    head = i + 1;
  }
  probe.hash = hash.low;
  probe.hashed = true;
  for (uint32_t at = placedBuckets_[BucketOfPlaced(probe, placedBuckets_.size())]; at != 0;
       at = placed_[at - 1].next) {
    const PlacedFile& p = placed_[at - 1];
    if (!p.hashed || p.size != size || p.hash != hash.low) continue;
    std::string path = HostPathOfPlaced(at - 1);
    if (path != uploadHost && SameBytes(uploadHost, path))
      return dirs_[p.dir].where.dos + NameAt(p.name);
  }
  return std::nullopt;
}

void Duplicates::InsertPlaced(uint32_t placed) {
  NoteSize(placed_[placed].size);
  if (placed_.size() > 2 * placedBuckets_.size()) {
    placedBuckets_.assign(std::max<size_t>(64, placedBuckets_.size() * 2), 0);
    for (uint32_t i = 0; i < placed_.size(); ++i) {
      uint32_t& head = placedBuckets_[BucketOfPlaced(placed_[i], placedBuckets_.size())];
      placed_[i].next = head;
      head = i + 1;
    }
    return;
  }
  uint32_t& head = placedBuckets_[BucketOfPlaced(placed_[placed], placedBuckets_.size())];
  placed_[placed].next = head;
  head = placed + 1;
}

void Duplicates::Placed(const std::string& uploadHost, const FileStat& upload,
                        const std::string& placedHost, const std::string& placedDos) {
  if (upload.kind != FileKind::Regular) return;
  std::string dosName = placedDos.substr(placedDos.find_last_of('\\') + 1);
  PlacedFile p;
  p.size = upload.size;
  p.dir = DirectoryOf(posix::DirName(placedHost),
                      placedDos.substr(0, placedDos.size() - dosName.size()));
  p.name = AddName(posix::BaseName(placedHost));
  // The hash made of the upload a moment ago holds for the file it became: the same bytes.
  if (uploadHost == lastUpload_) {
    p.hash = lastHash_.low;
    p.hashed = true;
  }
  placed_.push_back(p);
  InsertPlaced(static_cast<uint32_t>(placed_.size() - 1));
}

void Duplicates::SaveCache() {
  if (!cacheDirty_) return;
  std::vector<uint32_t> kept;
  for (uint32_t i = 0; i < files_.size(); ++i) {
    if (files_[i].hashed) kept.push_back(i);
  }
  auto before = [&](uint32_t a, uint32_t b) {
    return KeyBefore(KeyOf(files_[a]), KeyOf(files_[b]));
  };
  std::sort(kept.begin(), kept.end(), before);
  // One file met under two names is kept once.
  kept.erase(std::unique(kept.begin(), kept.end(),
                         [&](uint32_t a, uint32_t b) { return !before(a, b) && !before(b, a); }),
             kept.end());
  WriteHashCacheInOrder(fs_, cachePath_, kept.size(), [&](size_t i) {
    const File& f = files_[kept[i]];
    return CachedHash{KeyOf(f), f.Hashed()};
  });
  cacheDirty_ = false;
}

std::optional<std::string> DuplicateOf(Run& run, const std::string& uploadHost,
                                       const FileStat* known) {
  if (!run.options.findDuplicates) return std::nullopt;
  if (!run.duplicates) {
    DosFs& fs = run.platform.fs;
    run.duplicates = std::make_unique<Duplicates>(
        fs.host(), JoinPath(run.stateDirectory, std::string(kHashCacheName)));
    // An upload directory holds uploads, not files of an area, even where an area shares it.
    std::set<std::pair<uint64_t, uint64_t>> uploadDirs;
    for (const SourceArea& a : run.sources) {
      try {
        FileStat st = fs.host().Stat(fs.Resolve(a.directory));
        if (st.kind == FileKind::Directory) uploadDirs.insert({st.device, st.inode});
      } catch (const RunError&) {
      }
    }
    std::vector<Duplicates::Directory> dirs;
    for (const DestArea& a : run.dests) {
      if (!a.refusal.empty()) continue;
      try {
        std::string host = fs.Resolve(a.directory);
        FileStat st = fs.host().Stat(host);
        if (st.kind == FileKind::Directory && !uploadDirs.count({st.device, st.inode}))
          dirs.push_back({host, a.directory});
      } catch (const RunError&) {
        // An area that cannot be found holds nothing to compare with; its moves fail on their own.
      }
    }
    run.duplicates->IndexAreas(
        dirs, [&run](const std::string& path) { return IsWorkingFile(run, path); });
  }
  return run.duplicates->SameAs(uploadHost, known);
}

void NotePlaced(Run& run, const std::string& uploadHost, const FileStat& upload,
                const std::string& placedHost, const std::string& placedDos) {
  if (!run.duplicates) return;
  // Its description goes into it as well: it will no longer hold the bytes that were compared,
  // and a later upload of the same bytes is no copy of what the area then holds.
  if (RewritesDiz(run) && !DizText(run).empty()) return;
  run.duplicates->Placed(uploadHost, upload, placedHost, placedDos);
}

void SaveDuplicateCache(Run& run) {
  if (!run.duplicates) return;
  try {
    run.duplicates->SaveCache();
  } catch (const RunError& e) {
    // The cache only saves work: without it the next run hashes again and decides the same.
    run.View().Warning("the hash cache " +
                       JoinPath(run.stateDirectory, std::string(kHashCacheName)) +
                       " was not written: " + e.what());
  }
}

}  // namespace kovra
