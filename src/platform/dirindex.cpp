#include "platform/dirindex.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace kovra {

namespace {

char UpperByte(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Every byte upper-cased, looked up rather than tested: the hash runs over each name it meets.
constexpr auto kUpper = [] {
  std::array<unsigned char, 256> upper{};
  for (size_t c = 0; c < upper.size(); ++c)
    upper[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return upper;
}();

// FNV-1a over the upper-cased bytes, then mixed so that the low bits pick slots evenly.
uint32_t HashUpper(std::string_view name) {
  uint32_t h = 2166136261u;
  for (char c : name) {
    h ^= kUpper[static_cast<unsigned char>(c)];
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

size_t CapacityFor(size_t names) {
  size_t capacity = 16;
  while (names * 4 > capacity * 3) capacity *= 2;
  return capacity;
}

constexpr size_t kRecordHead = 2;  // kind byte and length byte
constexpr size_t kMaxName = 255;   // NAME_MAX: the length byte holds any name the system allows
constexpr size_t kSlackBytes = 4096;

}  // namespace

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperByte(c);
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperByte(a[i]) != UpperByte(b[i])) return false;
  return true;
}

std::optional<std::string> BestSpelling(const std::vector<std::string>& names,
                                        std::string_view name) {
  const std::string* best = nullptr;
  for (const std::string& entry : names) {
    if (entry == name) return entry;
    if (EqualsIgnoringAsciiCase(entry, name) && (best == nullptr || entry < *best)) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

size_t PathHash::operator()(std::string_view path) const {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = path.size() * kMul;
  auto mix = [&](uint64_t word) {
    h = (h ^ word) * kMul;
    h ^= h >> 32;
  };
  size_t at = 0;
  for (; at + 8 <= path.size(); at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, path.data() + at, 8);
    mix(word);
  }
  if (at < path.size()) {
    uint64_t word = 0;
    std::memcpy(&word, path.data() + at, path.size() - at);
    mix(word);
  }
  return static_cast<size_t>(h);
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string path = dir;
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

namespace {

constexpr uint8_t kKindBits = 0x07;  // 0: not known, else the kind plus one
constexpr uint8_t kMarkBit = 0x80;

uint8_t KindCode(std::optional<FileKind> kind) {
  return kind ? static_cast<uint8_t>(static_cast<int>(*kind) + 1) : 0;
}

}  // namespace

std::string_view NameTable::SpellingAt(uint32_t offset) const {
  size_t length = static_cast<unsigned char>(arena_[offset + 1]);
  return std::string_view(arena_.data() + offset + kRecordHead, length);
}

std::optional<FileKind> NameTable::KindAt(uint32_t offset) const {
  auto code = static_cast<uint8_t>(arena_[offset]) & kKindBits;
  if (code == 0) return std::nullopt;
  return static_cast<FileKind>(code - 1);
}

void NameTable::SetKind(uint32_t offset, std::optional<FileKind> kind) {
  auto flags = static_cast<uint8_t>(arena_[offset]);
  arena_[offset] = static_cast<char>((flags & ~kKindBits) | KindCode(kind));
}

uint32_t NameTable::HashAt(uint32_t offset) const {
  return HashUpper(SpellingAt(offset));
}

uint32_t NameTable::Append(std::string_view spelling, uint8_t flags, std::vector<char>& arena) {
  auto offset = static_cast<uint32_t>(arena.size());
  // Grown by a quarter, not doubled: the buffer is most of the table, and the tables of areas that
  // fill alike would otherwise double together and stand half empty together.
  size_t need = arena.size() + kRecordHead + spelling.size();
  if (need > arena.capacity())
    arena.reserve(std::max(need, arena.capacity() + arena.capacity() / 4 + 64));
  arena.push_back(static_cast<char>(flags));
  arena.push_back(static_cast<char>(spelling.size()));
  arena.insert(arena.end(), spelling.begin(), spelling.end());
  return offset;
}

void NameTable::Place(uint32_t offset, uint32_t hash) {
  size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i] != kEmpty) i = (i + 1) & mask;
  slots_[i] = offset;
}

size_t NameTable::FindExact(std::string_view spelling, uint32_t hash) const {
  if (slots_.empty()) return SIZE_MAX;
  size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask; slots_[i] != kEmpty; i = (i + 1) & mask)
    if (SpellingAt(slots_[i]) == spelling) return i;
  return SIZE_MAX;
}

void NameTable::Insert(std::string_view spelling, std::optional<FileKind> kind) {
  if (spelling.empty() || spelling.size() > kMaxName) return;
  uint32_t hash = HashUpper(spelling);
  size_t at = FindExact(spelling, hash);
  if (at != SIZE_MAX) {
    SetKind(slots_[at], kind);
    return;
  }
  if ((count_ + 1) * 4 > slots_.size() * 3) Rebuild(CapacityFor(count_ + 1), false);
  Place(Append(spelling, KindCode(kind), arena_), hash);
  ++count_;
}

// Linear probing without tombstones: the entries after the hole that may move back into it do.
void NameTable::RemoveSlot(size_t at) {
  size_t mask = slots_.size() - 1;
  size_t hole = at;
  for (size_t i = (hole + 1) & mask; slots_[i] != kEmpty; i = (i + 1) & mask) {
    size_t home = HashAt(slots_[i]) & mask;
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      slots_[hole] = slots_[i];
      hole = i;
    }
  }
  slots_[hole] = kEmpty;
}

void NameTable::Erase(std::string_view spelling) {
  size_t at = FindExact(spelling, HashUpper(spelling));
  if (at == SIZE_MAX) return;
  deadBytes_ += kRecordHead + spelling.size();
  RemoveSlot(at);
  --count_;
  if (deadBytes_ > kSlackBytes && deadBytes_ * 2 > arena_.size())
    Rebuild(CapacityFor(count_), true);
}

void NameTable::Rebuild(size_t capacity, bool compact) {
  std::vector<uint32_t> old(capacity, kEmpty);
  old.swap(slots_);
  if (!compact) {
    for (uint32_t offset : old)
      if (offset != kEmpty) Place(offset, HashAt(offset));
    return;
  }
  std::vector<char> arena;
  arena.reserve(arena_.size() - deadBytes_);
  for (uint32_t offset : old) {
    if (offset == kEmpty) continue;
    std::string_view spelling = SpellingAt(offset);
    Place(Append(spelling, static_cast<uint8_t>(arena_[offset]), arena), HashUpper(spelling));
  }
  arena_ = std::move(arena);
  deadBytes_ = 0;
}

std::optional<NameTable::Hit> NameTable::Find(std::string_view name) const {
  if (slots_.empty()) return std::nullopt;
  uint32_t hash = HashUpper(name);
  size_t mask = slots_.size() - 1;
  std::optional<uint32_t> best;
  for (size_t i = hash & mask; slots_[i] != kEmpty; i = (i + 1) & mask) {
    uint32_t offset = slots_[i];
    std::string_view spelling = SpellingAt(offset);
    if (spelling == name) return Hit{spelling, KindAt(offset)};
    if (EqualsIgnoringAsciiCase(spelling, name) && (!best || spelling < SpellingAt(*best)))
      best = offset;
  }
  if (!best) return std::nullopt;
  return Hit{SpellingAt(*best), KindAt(*best)};
}

std::vector<std::string> NameTable::Spellings() const {
  std::vector<std::string> names;
  names.reserve(count_);
  for (uint32_t offset : slots_)
    if (offset != kEmpty) names.emplace_back(SpellingAt(offset));
  return names;
}

void NameTable::Mark(std::string_view spelling) {
  size_t at = FindExact(spelling, HashUpper(spelling));
  if (at != SIZE_MAX) arena_[slots_[at]] = static_cast<char>(arena_[slots_[at]] | kMarkBit);
}

void NameTable::ClearMarks() {
  for (uint32_t offset : slots_)
    if (offset != kEmpty)
      arena_[offset] = static_cast<char>(static_cast<uint8_t>(arena_[offset]) & ~kMarkBit);
}

std::optional<bool> NameTable::Marked(std::string_view spelling) const {
  size_t at = FindExact(spelling, HashUpper(spelling));
  if (at == SIZE_MAX) return std::nullopt;
  return (static_cast<uint8_t>(arena_[slots_[at]]) & kMarkBit) != 0;
}

size_t NameTable::BytesUsed() const {
  return slots_.capacity() * sizeof(uint32_t) + arena_.capacity();
}

namespace {

// Added, never taken away: a watch shared by several paths keeps what any of them asked for.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// For the writer check: what others do to the files themselves.
constexpr uint32_t kWriterMask = IN_OPEN | IN_MODIFY | IN_ONLYDIR | IN_MASK_ADD;
constexpr uint32_t kNameChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

const char* HostName(const std::string& dir) {
  return dir.empty() ? "." : dir.c_str();
}

// Local file systems report every change to inotify; network and FUSE ones only their own.
bool IsLocal(int fd, int& error) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) {
    error = errno;
    return false;
  }
  switch (static_cast<uint32_t>(st.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2fc12fc1:  // ZFS
      return true;
    default:
      error = 0;
      return false;
  }
}

// A path the index can key on: no "." or "..", no empty component, no trailing separator.
bool IsPlainDirectory(std::string_view dir) {
  if (dir.empty() || dir == "/") return true;
  if (dir.back() == '/') return false;
  size_t start = dir[0] == '/' ? 1 : 0;
  for (;;) {
    size_t end = std::min(dir.find('/', start), dir.size());
    std::string_view part = dir.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == dir.size()) return true;
    start = end + 1;
  }
}

bool IsPlainName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxName && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The directories above `dir`, up to "/" or the current directory "".
std::vector<std::string> ParentsOf(const std::string& dir) {
  std::vector<std::string> parents;
  std::string path = dir;
  while (!path.empty() && path != "/") {
    size_t slash = path.rfind('/');
    path = slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
    parents.push_back(path);
  }
  return parents;
}

std::optional<FileKind> KindOfType(unsigned char type) {
  switch (type) {
    case DT_REG:
      return FileKind::Regular;
    case DT_DIR:
      return FileKind::Directory;
    case DT_LNK:
      return FileKind::Link;
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return FileKind::Other;
  }
}

FileKind LstatKind(const std::string& path) {
  struct stat st {};
  if (::lstat(HostName(path), &st) != 0) return FileKind::Missing;
  return FileKindOfMode(st.st_mode);
}

}  // namespace

DirectoryIndex::DirectoryIndex(size_t maxWatches, DirectoryOpener openDir, KindLookup kindOf,
                               WriterPass writerPass)
    : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      maxWatches_(maxWatches),
      openDir_(std::move(openDir)),
      kindOf_(std::move(kindOf)),
      writerPass_(std::move(writerPass)) {
  if (!kindOf_) kindOf_ = LstatKind;
  if (!writerPass_) writerPass_ = [](uint64_t device) { return FindOpenWriters(device); };
  if (!openDir_)
    openDir_ = [](const std::string& dir) {
      return ::open(HostName(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    };
}

DirectoryIndex::Answer DirectoryIndex::Find(const std::string& dir, std::string_view name,
                                            DirEntry& entry, Freshness freshness) {
  if (!inotify_.Valid() || !IsPlainName(name)) return Answer::NotIndexed;
  if (freshness == Freshness::Now) Drain();
  NameTable* table = TableOf(dir);  // refuses a directory that is not plain
  if (table == nullptr) return Answer::NotIndexed;
  std::optional<NameTable::Hit> hit = table->Find(name);
  if (!hit) return Answer::Missing;
  entry.name = hit->spelling;
  entry.indexed = true;
  if (hit->kind) {
    entry.kind = *hit->kind;
    return Answer::Found;
  }
  // Known once looked at: the kind behind a name changes only with an event for that name.
  entry.kind = kindOf_(JoinPath(dir, entry.name));
  if (entry.kind == FileKind::Missing) return Answer::NotIndexed;  // gone since the queue was read
  table->Insert(entry.name, entry.kind);
  return Answer::Found;
}

std::optional<uint64_t> DirectoryIndex::Stamp(Freshness freshness) {
  if (!inotify_.Valid()) return std::nullopt;
  if (freshness == Freshness::Now) Drain();
  return stamp_;
}

std::optional<std::vector<std::string>> DirectoryIndex::Names(const std::string& dir) {
  if (!inotify_.Valid() || !IsPlainDirectory(dir)) return std::nullopt;
  Drain();
  NameTable* table = TableOf(dir);
  if (table == nullptr) return std::nullopt;
  return table->Spellings();
}

bool DirectoryIndex::Quiet(const std::string& dir, const std::string& name, const FileStat& seen,
                           Freshness freshness) {
  if (!inotify_.Valid() || !IsPlainName(name)) return false;
  if (seen.kind != FileKind::Regular || seen.links != 1) return false;
  Watched* found = Lookup(dir);
  bool tracked = false;  // just now: what was opened during the pass is read in any case
  if (found == nullptr || !found->table || !found->writers) {
    Drain();
    if (TableOf(dir) == nullptr) return false;
    found = Lookup(dir);
    if (!found->writers && !TrackWriters(dir, *found)) return false;
    tracked = true;
  }
  // A pass that could not see everything answers nothing, and costs nothing more.
  if (!found->writers->complete) return false;
  if (freshness == Freshness::Now || tracked) {
    Drain();  // what was opened up to now
    found = Lookup(dir);
    if (found == nullptr || !found->writers) return false;  // dropped by what was read
  }
  const Watched& w = *found;
  // A file system that keeps whole seconds cuts a later change's time down to its second.
  constexpr int64_t kSecond = 1000000000;
  int64_t since = seen.ctimeNs % kSecond == 0 ? w.sinceNs - w.sinceNs % kSecond : w.sinceNs;
  // A name the table does not hold came after the queue was last read: not quiet either.
  return seen.ctimeNs < since && w.table && w.table->Marked(name) == false &&
         !w.writers->MayBeWritten(seen.device, seen.inode);
}

// Opens and writes are watched from now on; what was open before is learned from one pass.
bool DirectoryIndex::TrackWriters(const std::string& dir, Watched& watched) {
  posix::UniqueFd fd(openDir_(dir));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
  int wd = ::inotify_add_watch(inotify_.Get(), self.c_str(), kWriterMask);
  if (wd != watched.wd) {
    // The path names another directory now: whatever the queue says will drop this index.
    if (wd >= 0 && paths_.count(wd) == 0) ::inotify_rm_watch(inotify_.Get(), wd);
    return false;
  }
  // The coarse clock is what the kernel stamps changes with: no later change has an earlier time.
  watched.sinceNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  if (watched.table) watched.table->ClearMarks();
  watched.writers = writerPass_(static_cast<uint64_t>(st.st_dev));
  ++writerPasses_;
  // Opens and writes would only be read and thrown away, Kovra's own among them, unless another
  // path to the directory still needs them.
  if (watched.writers->complete) return true;
  for (const std::string& path : paths_[wd])
    if (const Watched* other = Lookup(path);
        other != nullptr && other->writers && other->writers->complete)
      return true;
  ::inotify_add_watch(inotify_.Get(), self.c_str(), kWatchMask & ~IN_MASK_ADD);
  return true;
}

DirectoryIndex::Watched* DirectoryIndex::Lookup(std::string_view dir) {
  auto it = byPath_.find(dir);
  return it == byPath_.end() ? nullptr : it->second;
}

DirectoryIndex::Watched& DirectoryIndex::Entry(const std::string& dir) {
  auto [it, fresh] = dirs_.try_emplace(dir);
  if (fresh) byPath_.emplace(it->first, &it->second);
  return it->second;
}

NameTable* DirectoryIndex::TableOf(const std::string& dir) {
  // Every path the index keeps is plain: only a new one needs looking at.
  if (Watched* known = Lookup(dir)) {
    if (known->table) return &*known->table;
    if (!known->indexable) return nullptr;
  } else if (!IsPlainDirectory(dir)) {
    return nullptr;
  }
  Watched& watched = Entry(dir);
  // The watches go in before the listing, so that no change between the two is missed.
  int error = 0;
  NameTable table;
  posix::UniqueFd fd(openDir_(dir));
  if (!fd.Valid()) error = errno;
  if (!fd.Valid() || !IsLocal(fd.Get(), error) || (error = WatchParents(dir)) != 0 ||
      (error = Watch(dir, watched, fd.Get())) != 0 || !List(fd.Release(), table, error)) {
    // A directory that is not there yet may come; anything else stays listed.
    if (error == ENOENT || error == ENOTDIR)
      Drop(dirs_.find(dir));
    else
      watched.indexable = false;
    return nullptr;
  }
  ++listings_;
  watched.table = std::move(table);
  return &*watched.table;
}

int DirectoryIndex::Watch(const std::string& dir, Watched& watched, int fd) {
  if (watched.wd >= 0) return 0;
  if (paths_.size() >= maxWatches_) return ENOSPC;
  // Through the descriptor where /proc shows it: the directory listed, wherever its path leads now.
  int wd = -1;
  if (fd >= 0) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    wd = ::inotify_add_watch(inotify_.Get(), self.c_str(), kWatchMask);
  }
  if (wd < 0) wd = ::inotify_add_watch(inotify_.Get(), HostName(dir), kWatchMask);
  if (wd < 0) return errno;
  watched.wd = wd;
  std::vector<std::string>& paths = paths_[wd];
  if (std::find(paths.begin(), paths.end(), dir) == paths.end()) paths.push_back(dir);
  return 0;
}

int DirectoryIndex::WatchParents(const std::string& dir) {
  for (const std::string& parent : ParentsOf(dir))
    if (int error = Watch(parent, Entry(parent)); error != 0) return error;
  return 0;
}

bool DirectoryIndex::List(int fd, NameTable& table, int& error) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    error = errno;
    ::close(fd);
    return false;
  }
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") table.Insert(name, KindOfType(e->d_type));
  }
  error = errno;
  ::closedir(d);
  return error == 0;
}

// Reads every event queued so far. A read that leaves room for one more event of the longest
// name has emptied the queue.
void DirectoryIndex::Drain() {
  alignas(inotify_event) char buffer[32768];
  for (;;) {
    ssize_t got = ::read(inotify_.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN) DropAllTables();
    if (got <= 0) return;
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(got);) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      Apply(event.wd, event.mask, std::string_view(name, event.len == 0 ? 0 : ::strlen(name)));
      at += sizeof event + event.len;
    }
    if (static_cast<size_t>(got) < sizeof buffer - sizeof(inotify_event) - NAME_MAX - 1) return;
  }
}

void DirectoryIndex::Apply(int wd, uint32_t mask, std::string_view name) {
  if ((mask & IN_Q_OVERFLOW) != 0) {
    DropAllTables();
    return;
  }
  auto it = paths_.find(wd);
  if (it == paths_.end()) return;
  if ((mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) == 0) {
    if (name.empty()) return;
    // Only a directory that came or went can drop entries (see ApplyName); then the paths are
    // copied, since dropping may take some of them away.
    const bool drops = (mask & kNameChanges) != 0 && (mask & IN_ISDIR) != 0;
    const std::vector<std::string>* paths = &it->second;
    if (drops) {
      ++stamp_;
      eventPaths_.assign(it->second.begin(), it->second.end());
      paths = &eventPaths_;
    }
    for (const std::string& path : *paths) ApplyName(path, mask, name, drops);
    return;
  }
  ++stamp_;
  const std::vector<std::string> paths = it->second;
  if ((mask & IN_IGNORED) != 0) paths_.erase(it);  // the kernel has removed the watch itself
  // A moved current directory still holds what relative paths name.
  for (const std::string& path : paths)
    if (!path.empty() || (mask & IN_MOVE_SELF) == 0) DropTree(path);
}

void DirectoryIndex::ApplyName(const std::string& path, uint32_t mask, std::string_view name,
                               bool drops) {
  if (Watched* w = Lookup(path); w != nullptr && w->table) {
    NameTable& table = *w->table;
    if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0)
      table.Insert(name,
                   (mask & IN_ISDIR) != 0 ? std::optional(FileKind::Directory) : std::nullopt);
    else if ((mask & (IN_DELETE | IN_MOVED_FROM)) != 0)
      table.Erase(name);
    // Whatever happened to the name, it is no longer quiet for the writer check. A name that went
    // needs no mark: it can come back only by an event that marks it.
    if (w->writers) table.Mark(name);
  }
  // Whatever was kept under this name now stands for something else. Only a directory has
  // anything kept under it, and a name stops being one only by an event that says so: a file
  // cannot be renamed over a directory, and a directory's name is free for a file only after its
  // removal or rename, an event of its own that came first.
  if (!drops) return;
  joined_.assign(path);
  if (!joined_.empty() && joined_.back() != '/') joined_ += '/';
  joined_ += name;
  DropTree(joined_);
}

void DirectoryIndex::DropTree(std::string_view path) {
  // The paths that begin with `path` are one run of the map; of them, the path itself and those
  // below it go, and a neighbour such as "path.x" stays.
  for (auto it = dirs_.lower_bound(path); it != dirs_.end() && it->first.starts_with(path);) {
    bool below = it->first.size() == path.size() ||
                 (!path.empty() && (path.back() == '/' || it->first[path.size()] == '/'));
    if (below)
      Drop(it++);
    else
      ++it;
    if (path.empty()) return;  // below the current directory the events themselves tell
  }
}

void DirectoryIndex::Drop(std::map<std::string, Watched, std::less<>>::iterator it) {
  if (auto paths = paths_.find(it->second.wd); paths != paths_.end()) {
    std::erase(paths->second, it->first);
    if (paths->second.empty()) {
      ::inotify_rm_watch(inotify_.Get(), it->second.wd);
      paths_.erase(paths);
    }
  }
  ++stamp_;
  byPath_.erase(std::string_view(it->first));
  dirs_.erase(it);
}

void DirectoryIndex::DropAllTables() {
  ++stamp_;
  for (auto& [path, watched] : dirs_) {
    watched.table.reset();
    watched.writers.reset();
  }
}

DirectoryIndex::Figures DirectoryIndex::figures() const {
  Figures f;
  f.listings = listings_;
  f.writerPasses = writerPasses_;
  for (const auto& [path, watched] : dirs_) {
    if (!watched.table) continue;
    ++f.directories;
    f.names += watched.table->size();
    f.bytes += watched.table->BytesUsed();
  }
  return f;
}

}  // namespace kovra
