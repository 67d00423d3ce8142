#include "run/duplicates.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "platform/dirindex.h"
#include "platform/posix.h"
#include "platform/runerror.h"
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

uint32_t Duplicates::DirectoryOf(const std::string& hostDir, const std::string& dosDir) {
  auto [at, fresh] = dirByHost_.try_emplace(hostDir, static_cast<uint32_t>(dirs_.size()));
  if (fresh) {
    FileStat st;
    try {
      st = fs_.Stat(hostDir);
    } catch (const RunError&) {
      // Only the cache needs the device: without it the file's hash is not kept.
    }
    dirs_.push_back({{hostDir, dosDir}, st.device});
  }
  return at->second;
}

std::string Duplicates::HostPath(uint32_t file) const {
  const File& f = files_[file];
  return JoinPath(dirs_[f.dir].where.host, names_.c_str() + f.name);
}

std::string Duplicates::ContentPath(uint32_t file) const {
  auto elsewhere = readAt_.find(file);
  return elsewhere != readAt_.end() ? elsewhere->second : HostPath(file);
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
    uint32_t dir = DirectoryOf(d.host, d.dos);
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
      f.name = static_cast<uint32_t>(names_.size());
      names_ += name;
      names_ += '\0';
      files_.push_back(f);
    }
  }
  std::sort(files_.begin(), files_.end(),
            [](const File& a, const File& b) { return a.size < b.size; });
  indexed_ = files_.size();
  TakeCachedHashes();
}

// The cache's entries come in (device, inode) order: one pass over the areas' files in that
// order finds each entry's file. An entry counts only when the file is as it was when hashed.
void Duplicates::TakeCachedHashes() {
  std::vector<uint32_t> order(indexed_);
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto before = [&](const FileKey& a, const FileKey& b) {
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
  };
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
        f.hash = e.hash;
        f.hashed = f.fromCache = true;
        ++taken;
      }
    }
  });
  if (!whole) {
    for (File& f : files_) {
      if (f.fromCache) f.hashed = f.fromCache = false;
    }
    taken = 0;
  }
  // A cache that was damaged, or that holds files gone or changed since, is written anew.
  cacheDirty_ = !whole || entries != taken;
}

bool Duplicates::Hash(const std::string& path, FileKey& key, Hash128& hash) {
  if (buffer_.empty()) buffer_.resize(kPiece);
  try {
    std::unique_ptr<InputFile> in = fs_.OpenRead(path);
    FileStat before = in->Stat();
    hash = HashStream(*in, buffer_);
    FileStat after = in->Stat();
    key = FileKey::Of(before);
    ++hashedFiles_;
    hashedBytes_ += before.size;
    return FileKey::Of(after) == key;
  } catch (const RunError&) {
    return false;
  }
}

bool Duplicates::HashOf(uint32_t file) {
  File& f = files_[file];
  if (f.hashed) return true;
  if (f.unreadable) return false;
  FileKey key;
  if (!Hash(ContentPath(file), key, f.hash) || key.size != f.size) {
    f.unreadable = true;
    return false;
  }
  f.inode = key.inode;
  f.mtimeNs = key.mtimeNs;
  f.ctimeNs = key.ctimeNs;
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

std::vector<uint32_t> Duplicates::WithSize(uint64_t size) const {
  std::vector<uint32_t> found;
  auto first =
      std::lower_bound(files_.begin(), files_.begin() + static_cast<std::ptrdiff_t>(indexed_), size,
                       [](const File& f, uint64_t s) { return f.size < s; });
  for (auto it = first;
       it != files_.begin() + static_cast<std::ptrdiff_t>(indexed_) && it->size == size; ++it)
    found.push_back(static_cast<uint32_t>(it - files_.begin()));
  auto [from, to] = placedBySize_.equal_range(size);
  for (auto it = from; it != to; ++it) found.push_back(it->second);
  return found;
}

std::optional<std::string> Duplicates::SameAs(const std::string& uploadHost,
                                              const FileStat* known) {
  FileStat st;
  try {
    st = known ? *known : fs_.Stat(uploadHost);
  } catch (const RunError&) {
    return std::nullopt;
  }
  if (st.kind != FileKind::Regular) return std::nullopt;
  std::vector<uint32_t> candidates = WithSize(st.size);
  if (candidates.empty()) return std::nullopt;
  FileKey key;
  Hash128 hash;
  if (!Hash(uploadHost, key, hash)) return std::nullopt;
  lastUpload_ = uploadHost;
  lastKey_ = key;
  lastHash_ = hash;
  for (uint32_t c : candidates) {
    std::string path = ContentPath(c);
    if (path == uploadHost || !HashOf(c) || !(files_[c].hash == hash)) continue;
    // Equal hashes are not yet equal bytes: nobody can make a file to collide with another.
    if (SameBytes(uploadHost, path))
      return dirs_[files_[c].dir].where.dos + (names_.c_str() + files_[c].name);
  }
  return std::nullopt;
}

void Duplicates::Placed(const std::string& uploadHost, const std::string& placedHost,
                        const std::string& placedDos) {
  FileStat st;
  bool there = false;
  try {
    st = fs_.Stat(placedHost);
    there = st.kind == FileKind::Regular;
    if (!there) st = fs_.Stat(uploadHost);
  } catch (const RunError&) {
    return;
  }
  if (st.kind != FileKind::Regular) return;
  std::string dosName = placedDos.substr(placedDos.find_last_of('\\') + 1);
  File f;
  f.size = st.size;
  f.inode = st.inode;
  f.mtimeNs = st.mtimeNs;
  f.ctimeNs = st.ctimeNs;
  f.dir = DirectoryOf(posix::DirName(placedHost),
                      placedDos.substr(0, placedDos.size() - dosName.size()));
  f.name = static_cast<uint32_t>(names_.size());
  f.placed = true;
  names_ += posix::BaseName(placedHost);
  names_ += '\0';
  // The hash made of the upload a moment ago holds for the file it became: the same bytes.
  if (uploadHost == lastUpload_ && lastKey_.size == st.size && lastKey_.mtimeNs == st.mtimeNs) {
    f.hash = lastHash_;
    f.hashed = true;
    cacheDirty_ = true;
  }
  uint32_t index = static_cast<uint32_t>(files_.size());
  files_.push_back(f);
  placedBySize_.emplace(f.size, index);
  if (!there) readAt_.emplace(index, uploadHost);
}

void Duplicates::SaveCache() {
  if (!cacheDirty_) return;
  std::vector<CachedHash> entries;
  for (uint32_t i = 0; i < files_.size(); ++i) {
    const File& f = files_[i];
    if (!f.hashed || readAt_.count(i)) continue;
    FileKey key = KeyOf(f);
    if (f.placed) {
      // Its old name went after it was hashed, which changed its ctime and nothing else.
      FileStat now;
      try {
        now = fs_.Stat(HostPath(i));
      } catch (const RunError&) {
        continue;
      }
      if (now.inode != f.inode || now.size != f.size || now.mtimeNs != f.mtimeNs) continue;
      key = FileKey::Of(now);
    }
    entries.push_back({key, f.hash});
  }
  WriteHashCache(fs_, cachePath_, std::move(entries));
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
    run.duplicates->IndexAreas(dirs, [&run](const std::string& path) {
      return run.workingFiles.count(UpperAscii(path)) != 0;
    });
  }
  return run.duplicates->SameAs(uploadHost, known);
}

void NotePlaced(Run& run, const std::string& uploadHost, const std::string& placedHost,
                const std::string& placedDos) {
  if (!run.duplicates) return;
  // Its description goes into it as well: it will no longer hold the bytes that were compared,
  // and a later upload of the same bytes is no copy of what the area then holds.
  if (RewritesDiz(run) && !DizText(run).empty()) return;
  run.duplicates->Placed(uploadHost, placedHost, placedDos);
}

void SaveDuplicateCache(Run& run) {
  if (!run.duplicates || run.options.plan) return;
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
