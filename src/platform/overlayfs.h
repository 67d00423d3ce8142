#pragma once

#include <bitset>
#include <cstring>
#include <deque>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/filesystem.h"

namespace kovra {

// A file system for a dry run: what it reads comes from the board as it is, and whatever the run
// writes, renames or removes stays in memory, so the run's own code can go through every step
// and the board is not touched. A file is taken from the board only as far as it is read: an
// append to a large list keeps the list where it is and holds just the new bytes; a rename or a
// second name of an upload keeps pointing at the board's file, so a move copies no bytes.
// Nothing is ever flushed, locked or written to the board.
//
// The board is seen as the dry run first found each name: a name looked at once (an lstat, or a
// case-blind lookup that found no spelling of it) is not asked about again. A run asks about the
// same upload several times (its lookup, the move's checks, the link, its removal), and a dry run
// that went to the board each time would spend more on lstat than on anything else.
//
// What it knows of paths and spellings only grows while the dry run lasts, so it is kept in one
// arena: a dry run asks about a few names per entry, and as many allocations and frees each
// would cost more than the answers. Its tables are open-addressed: a sort of 20,000 uploads asks
// them a quarter of a million times, and a chain of nodes scattered through memory costs a cache
// miss at every link.
class OverlayFileSystem : public FileSystem {
 public:
  explicit OverlayFileSystem(FileSystem& board) : board_(board) {}

  void AddRoot(const std::string& root) override { board_.AddRoot(root); }
  FileKind Kind(const std::string& path) override;
  FileStat Stat(const std::string& path) override;
  std::vector<std::string> List(const std::string& dir) override;
  std::optional<DirEntry> FindCaseBlind(const std::string& dir, const std::string& name,
                                        Freshness freshness) override;
  FileStat StatFollowingLinks(const std::string& path) override;
  // The board's stamp, changed also by every name the dry run takes away: only that can make a
  // board's answer for a directory untrue here (an own spelling never beats an exact one).
  std::optional<uint64_t> DirectoriesStamp(Freshness freshness) override;
  std::unique_ptr<InputFile> OpenRead(const std::string& path) override;
  std::unique_ptr<OutputFile> OpenWrite(const std::string& path, WriteMode mode) override;
  std::unique_ptr<InputFile> OpenReadBeneath(const std::string& base,
                                             const std::string& path) override;
  std::unique_ptr<OutputFile> OpenWriteBeneath(const std::string& base, const std::string& path,
                                               WriteMode mode) override;
  uint64_t Length(const std::string& path) override;
  std::string ReadAt(const std::string& path, uint64_t offset, size_t n) override;
  void Rename(const std::string& from, const std::string& to, bool replace) override;
  bool Link(const std::string& from, const std::string& to) override;
  void Remove(const std::string& path) override;
  void MakeDirectory(const std::string& path, unsigned mode) override;
  void SyncDirectory(const std::string&) override {}
  void SyncTogether(const std::vector<std::string>&, const std::vector<std::string>&) override {}
  std::unique_ptr<DirectoryLock> TryLockDirectory(const std::string& dir,
                                                  std::string& holder) override;
  WriterCheck CheckWriters(const std::string& path) override;
  void WriteNewFile(const std::string& to, const std::function<void(OutputFile&)>& fill) override;
  std::string CurrentDirectory() override { return board_.CurrentDirectory(); }
  bool MayWrite(const std::string&) override { return true; }
  uint32_t UserId() override { return board_.UserId(); }

  // The board's name of the file that the dry run sees at `path`, when it holds just the board's
  // bytes of that file (moved or not); empty when the dry run wrote to it or nothing is there.
  std::string BoardFileOf(const std::string& path);

  // A file as the dry run sees it: the first `kept` bytes of a file of the board (none when
  // `boardPath` is empty), then bytes of its own.
  struct Node {
    std::string boardPath;  // empty when none of its bytes are the board's
    uint64_t kept = 0;
    std::string added;
    FileStat stat;  // identity and times; its size is kept + added
  };

 private:
  // Values by a string key that the table copies into the arena. The slots hold a part of each
  // key's hash and where its value is, so that a lookup reads a slot or two and one value; the
  // values stay where they are made (references to them last as long as the table).
  template <typename Value>
  class Table {
   public:
    using Entry = std::pair<std::string_view, Value>;
    explicit Table(std::pmr::memory_resource& arena) : arena_(arena) {}
    Entry* Find(std::string_view key) {
      size_t i = 0;
      return Probe(key, std::hash<std::string_view>{}(key), i);
    }
    // The entry of `key`, made (its value as an empty one) when there is none.
    Entry& Get(std::string_view key) {
      const size_t hash = std::hash<std::string_view>{}(key);
      size_t i = 0;
      if (Entry* e = Probe(key, hash, i)) return *e;
      if (2 * (entries_.size() + 1) > slots_.size()) {
        Grow();
        Probe(key, hash, i);
      }
      char* kept = static_cast<char*>(arena_.allocate(key.size() + 1, 1));
      std::memcpy(kept, key.data(), key.size());
      const std::string_view k(kept, key.size());
      if constexpr (std::is_constructible_v<Value, std::pmr::polymorphic_allocator<>>) {
        entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(k),
                              std::forward_as_tuple(std::pmr::polymorphic_allocator<>(&arena_)));
      } else {
        entries_.emplace_back(k, Value{});
      }
      slots_[i] = {static_cast<uint32_t>(hash), static_cast<uint32_t>(entries_.size())};
      return entries_.back();
    }
    const std::deque<Entry>& Entries() const { return entries_; }

   private:
    struct Slot {
      uint32_t hash = 0;
      uint32_t at = 0;  // the entry's index + 1; 0 for an empty slot
    };
    size_t Mask() const { return slots_.size() - 1; }
    // The entry of `key`, or null with `i` at the empty slot where it would go.
    Entry* Probe(std::string_view key, size_t hash, size_t& i) {
      if (slots_.empty()) return nullptr;
      for (i = hash & Mask();; i = (i + 1) & Mask()) {
        const Slot& slot = slots_[i];
        if (slot.at == 0) return nullptr;
        Entry& e = entries_[slot.at - 1];
        if (slot.hash == static_cast<uint32_t>(hash) && e.first == key) return &e;
      }
    }
    // Twice the slots; a slot's part of the hash is enough to place it again, as long as the
    // table has fewer than 2^32 slots.
    void Grow() {
      std::vector<Slot> old(slots_.empty() ? 64 : 2 * slots_.size());
      old.swap(slots_);
      for (const Slot& slot : old) {
        if (slot.at == 0) continue;
        size_t i = slot.hash & Mask();
        while (slots_[i].at != 0) i = (i + 1) & Mask();
        slots_[i] = slot;
      }
    }

    std::pmr::memory_resource& arena_;
    std::vector<Slot> slots_;
    std::deque<Entry> entries_;
  };
  // What the dry run knows of one path.
  struct Known {
    enum class What { Board, Own, Directory, Gone } what = What::Board;
    std::string_view path;       // its key
    FileStat board;              // Board: the board's lstat when the dry run first asked
    std::shared_ptr<Node> node;  // Own
  };
  // The spellings of one upper-cased name in one directory that the dry run changed: its own
  // files and directories, and the board's names it removed or renamed. A name is a part of its
  // path's key in the arena.
  struct Spellings {
    using allocator_type = std::pmr::polymorphic_allocator<>;  // the arena's, as the table's
    explicit Spellings(const allocator_type& arena) : names(arena) {}
    struct Spelling {
      std::string_view name;
      bool own;  // the dry run's own; else gone
    };
    std::pmr::vector<Spelling> names;

    bool Holds(std::string_view name, bool own) const {
      for (const Spelling& s : names)
        if (s.name == name) return s.own == own;
      return false;
    }
    void Set(std::string_view name, bool own) {
      for (Spelling& s : names)
        if (s.name == name) {
          s.own = own;
          return;
        }
      names.push_back({name, own});
    }
  };

  // What is at `path`, asking the board the first time.
  Known& Look(const std::string& path);
  // The entry of `path`, made (as the board's, its lstat not asked) when there is none.
  Known& Entry(std::string_view path);
  // The node for `path`, taking the board's file into memory's keeping when it has none yet;
  // null when nothing regular is there.
  std::shared_ptr<Node> Take(const std::string& path);
  std::shared_ptr<Node> Take(Known& k);
  // `node` gets the new name of `k`.
  void Place(Known& k, std::shared_ptr<Node> node);
  // The path (k's) is gone, whatever stood there.
  void Unplace(Known& k);
  static FileKind KindOf(const Known& k);
  std::shared_ptr<Node> Fresh();
  // The spelling of k's path is the dry run's own now, or gone.
  void Spelt(const Known& k, bool own);
  // The changed spellings of `name` in `dir`, or null when none changed.
  const Spellings* Changed(const std::string& dir, const std::string& name);
  // The key of `name`'s spellings in `dir` (as DirKey gives it), in scratch_.
  const std::string& SpellingKey(std::string_view dir, std::string_view name);
  // JoinPath(dir, name), in scratch_.
  const std::string& Joined(const std::string& dir, std::string_view name);
  // The bit of changedNames_ that stands for `name` in any case.
  static constexpr size_t kNameBits = size_t{1} << 16;
  static size_t NameBit(std::string_view name);
  // Every spelling of `name` in the board's `dir` (read once per directory).
  const std::vector<std::string>& BoardSpellings(const std::string& dir, const std::string& name);

  FileSystem& board_;
  uint64_t boardStamp_ = 0;
  uint64_t stamp_ = 0;
  std::pmr::monotonic_buffer_resource arena_;  // before what it holds, which goes first
  Table<Known> paths_{arena_};
  // By directory and upper-cased name, as SpellingKey gives them.
  Table<Spellings> spellings_{arena_};
  std::string scratch_;  // keys put together for a lookup, without an allocation each
  // Set for every name whose spelling changed in some directory: most lookups are of names that
  // changed nowhere (directories, uploads not yet moved) and end here.
  std::bitset<kNameBits> changedNames_;
  // For BoardSpellings: the board's names in each directory listed (a lookup of a name whose
  // board spelling went is rare, and usually of one name per directory: the area's list renamed),
  // and the spellings of each name asked, by SpellingKey.
  struct Listing {
    bool read = false;
    std::vector<std::string> names;
  };
  struct BoardNames {
    bool known = false;
    std::vector<std::string> spellings;
  };
  Table<Listing> listed_{arena_};
  Table<BoardNames> boardNames_{arena_};
  uint64_t nextInode_ = 1;
};

// Reads `n` bytes of `node` from `offset` (fewer at its end).
std::string ReadNode(FileSystem& board, const OverlayFileSystem::Node& node, uint64_t offset,
                     size_t n);

}  // namespace kovra
