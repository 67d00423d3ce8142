#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/filestat.h"
#include "platform/openwriters.h"
#include "platform/posix.h"

namespace kovra {

// Upper-cases a to z only; every other byte stays.
std::string UpperAscii(std::string_view text);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Of a directory's entry names, the one that `name` stands for on DOS: `name` itself when it is
// there, else the first case-blind match in byte order.
std::optional<std::string> BestSpelling(const std::vector<std::string>& names,
                                        std::string_view name);

// A hash of a host path for the maps that find directories by one, eight bytes at a step: the
// paths of one board share long beginnings, which a byte at a time would walk again each lookup.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view path) const;
};

// `name` inside `dir`, where "" is the current directory.
std::string JoinPath(const std::string& dir, std::string_view name);

// The names of one directory for the case-blind lookup, at 20 to 30 bytes a name: an open
// addressing table of 32-bit offsets into one buffer of records (a flags byte, a length byte, the
// spelling). The hash of the upper-cased name is made again where it is needed, which costs less
// than the four bytes a slot would take to keep it.
class NameTable {
 public:
  struct Hit {
    std::string_view spelling;     // valid until the table next changes
    std::optional<FileKind> kind;  // empty when not known yet
  };

  // Adds a spelling, or sets the kind of one that is already there (its mark stays).
  void Insert(std::string_view spelling, std::optional<FileKind> kind);
  void Erase(std::string_view spelling);
  std::optional<Hit> Find(std::string_view name) const;
  std::vector<std::string> Spellings() const;

  // A mark per spelling, for whoever keeps the table: set on one, cleared on all. A spelling
  // added is unmarked.
  void Mark(std::string_view spelling);
  void ClearMarks();
  // Whether the exact spelling is there and marked; nullopt when it is not there.
  std::optional<bool> Marked(std::string_view spelling) const;

  size_t size() const { return count_; }
  size_t BytesUsed() const;

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  size_t FindExact(std::string_view spelling, uint32_t hash) const;
  std::string_view SpellingAt(uint32_t offset) const;
  std::optional<FileKind> KindAt(uint32_t offset) const;
  void SetKind(uint32_t offset, std::optional<FileKind> kind);
  uint32_t HashAt(uint32_t offset) const;
  uint32_t Append(std::string_view spelling, uint8_t flags, std::vector<char>& arena);
  void Place(uint32_t offset, uint32_t hash);
  void RemoveSlot(size_t at);
  // Rehashes into `capacity` slots; with `compact`, copies the live records into a fresh buffer.
  void Rebuild(size_t capacity, bool compact);

  std::vector<uint32_t> slots_;  // a power of two long, at most three quarters full
  std::vector<char> arena_;
  size_t count_ = 0;
  size_t deadBytes_ = 0;  // records of erased names still in arena_
};

// An index per directory for the case-blind lookup, so that a name missing from a large directory
// costs no listing.
//
// Why its answers are true: a directory is indexed from one listing taken after an inotify watch
// on it is in place, and every create, delete and rename in it (by Kovra or any other process) is
// an event that the kernel queues before that call returns. The queue is read to its end before
// every lookup, so the index has seen every change that finished before the lookup began. Events
// only say that a name came or went, and applying one twice is harmless, so a change that raced
// with the listing ends the same whether the listing saw it or not: the last event for a name
// decides. A lost event (queue overflow) drops every index; a moved or deleted directory drops its
// own. Each directory's parents are watched too, so that a path that comes to name another
// directory (a parent renamed or replaced) drops the index kept under it. The later components of
// one path may skip the queue (Freshness::SameWalk): their answers are as of the walk's start,
// which no caller can tell from answers made a moment later. Only local file systems are indexed,
// since a network or FUSE file system does not report changes made elsewhere; any directory not
// indexed (not local, no watch left, a path with "." or "..") is listed as before.
// Not seen: a rename during the run of a directory above the target of a drive root that is a
// symbolic link, since only the path as written is watched.
//
// What is kept below a name (the index of a directory there) goes only with an event that says
// IN_ISDIR: a file cannot be renamed over a directory, and a directory's name is free for a file
// only after the directory's own removal or rename, an event of its own that comes first. So the
// event of a file, the run's own links and removals among them, costs a table update and nothing
// more. The same reasoning makes the stamp (Stamp) enough for a caller that keeps the directories
// of its paths from one walk to the next.
//
// The index also says, for an upload, when nobody can have it open for writing (Quiet), so that
// the writer check costs a lookup instead of an open, a lease and a close. Why a quiet answer is
// true: the first question about a directory adds opens and writes to its watch (IN_OPEN,
// IN_MODIFY), with the coarse clock read just before, and only then makes one pass over /proc
// (OpenWriters): every descriptor of every process and of every thread with a table of its own,
// and every shared mapping. A descriptor for writing that existed before the watch is in that pass
// or was closed before the pass reached its process (and a closed one writes nothing); one opened
// after the watch through a name in the directory is an IN_OPEN event for that name, read from the
// queue before the answer. So a name is quiet only when the pass was complete (it could inspect
// every process, and /proc shows them all: not in another PID namespace; a run that is not root
// cannot see other users' processes, and then every answer is the lease's), the pass saw neither a
// descriptor for writing nor a shared mapping of its inode, the index holds the name and the queue
// held no open, write, create or rename for it since the watch (a name that goes loses its mark,
// since it can only come back by an event that marks it again), the file has one link (a second
// name elsewhere opens it unseen), and its status change time is earlier than the clock read before
// the watch (earlier than that second where the file system keeps whole seconds): a write,
// truncation, link, unlink or rename by any route changes that time, so a file reached in a way the
// events do not show is never quiet once it was changed. Every doubt is "not quiet" and goes to the
// lease, never to "no writer"; a lost event drops the directory's pass with its index. Not seen by
// the pass (the lease would see it): a descriptor for writing that was in flight over a socket
// during the pass and has written nothing since the watch; its first write makes the file not
// quiet. Neither sees a writer who opens the file after the answer: a copied upload is therefore
// checked again before its old name goes.
class DirectoryIndex {
 public:
  // Opens a directory for listing: a descriptor, or -1 with errno set.
  using DirectoryOpener = std::function<int(const std::string& dir)>;
  // What lstat says a path is.
  using KindLookup = std::function<FileKind(const std::string& path)>;

  // At most `maxWatches` inotify watches are taken: the user's limit is shared with other programs.
  // `openDir` opens each directory that is indexed (by default open(2) on its path); the watch and
  // the listing both go through that descriptor, so that they see the directory it stands for.
  // `kindOf` tells a name's kind where the listing did not (by default lstat(2) on its path).
  // The pass over the processes, for the writer check, of the device given.
  using WriterPass = std::function<OpenWriters(uint64_t device)>;

  explicit DirectoryIndex(size_t maxWatches = 4096, DirectoryOpener openDir = nullptr,
                          KindLookup kindOf = nullptr, WriterPass writerPass = nullptr);

  enum class Answer { Found, Missing, NotIndexed };
  // Looks `name` up in `dir`. Found fills `entry` (the spelling and its lstat kind); NotIndexed
  // means the caller must ask the directory itself. Freshness::Now reads the queue first.
  Answer Find(const std::string& dir, std::string_view name, DirEntry& entry,
              Freshness freshness = Freshness::Now);

  // A number that changes whenever a Found answer for a directory, in the exact spelling asked
  // for, may stop being true, so that a caller can keep such answers until it changes; nullopt
  // without an index. Why it is enough: such an answer stops being true only when that directory
  // goes or is replaced (its removal or rename, or another directory renamed over it: events that
  // say IN_ISDIR, each of which changes the number), when a directory it lies in goes (the same,
  // or that directory's own moved or deleted event), or when events are lost or an index is
  // dropped (each changes it). A file's event changes nothing here: an exact spelling is never
  // beaten by another, and a file takes a directory's name only after the directory's own event.
  // Freshness::Now reads the queue first.
  std::optional<uint64_t> Stamp(Freshness freshness = Freshness::Now);

  // Every name in `dir`, as the index holds them after reading the queue (indexing the directory
  // first when it is not yet); nothing when the caller must list the directory itself.
  std::optional<std::vector<std::string>> Names(const std::string& dir);
  // Whether `name` in `dir`, whose lstat is `seen`, cannot be open for writing by any process now
  // (see above). False means only that the caller must ask the file itself. Freshness::SameWalk
  // answers as of the lookup that found the file, as Find does: an open since is one after the
  // answer.
  bool Quiet(const std::string& dir, const std::string& name, const FileStat& seen,
             Freshness freshness = Freshness::Now);

  struct Figures {
    size_t directories = 0;  // indexed now
    size_t names = 0;
    size_t bytes = 0;         // held by the name tables
    size_t listings = 0;      // taken so far to build an index
    size_t writerPasses = 0;  // over /proc, for the writer check
  };
  Figures figures() const;

 private:
  struct Watched {
    int wd = -1;
    bool indexable = true;
    std::optional<NameTable> table;  // empty for a watched parent or a dropped index
    // Set by the first writer question: opens and writes are watched from `since` on.
    std::optional<OpenWriters> writers;
    int64_t sinceNs = 0;  // names opened, written or arrived since are marked in the table
  };

  // The entry of a path the index keeps, found by hashing the path: no string compares down a
  // tree for every lookup. Null when there is none.
  Watched* Lookup(std::string_view dir);
  // The entry of `dir`, made (unwatched, without a table) when there is none.
  Watched& Entry(const std::string& dir);
  NameTable* TableOf(const std::string& dir);
  // These return 0 or the errno of the failure.
  int Watch(const std::string& dir, Watched& watched, int fd = -1);
  int WatchParents(const std::string& dir);
  bool List(int fd, NameTable& table, int& error);
  void Drain();
  void Apply(int wd, uint32_t mask, std::string_view name);
  // An event for `name` in the directory `path`; `drops`: what was kept below that name goes.
  void ApplyName(const std::string& path, uint32_t mask, std::string_view name, bool drops);
  void DropTree(std::string_view path);
  void Drop(std::map<std::string, Watched, std::less<>>::iterator it);
  void DropAllTables();
  bool TrackWriters(const std::string& dir, Watched& watched);

  posix::UniqueFd inotify_;
  size_t maxWatches_;
  DirectoryOpener openDir_;
  KindLookup kindOf_;
  WriterPass writerPass_;
  size_t listings_ = 0;
  size_t writerPasses_ = 0;
  uint64_t stamp_ = 1;
  std::map<std::string, Watched, std::less<>> dirs_;  // by host path
  // The same entries by a view of their keys in dirs_ (stable while the entry lives), for lookups.
  std::unordered_map<std::string_view, Watched*, PathHash, std::equal_to<>> byPath_;
  std::unordered_map<int, std::vector<std::string>> paths_;  // the paths each watch stands for
  // The paths of the watch an event is for, copied since applying it may drop some of them; kept
  // from one event to the next, so that an event allocates nothing.
  std::vector<std::string> eventPaths_;
  std::string joined_;  // a path of one of them and the event's name
};

}  // namespace kovra
