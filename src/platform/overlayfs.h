#pragma once

#include <bitset>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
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
// would cost more than the answers.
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
  // Lets a directory be looked up by a part of a path, without a copy of it.
  struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // What the dry run knows of one path.
  struct Known {
    enum class What { Board, Own, Directory, Gone } what = What::Board;
    std::string_view path;       // its key
    FileStat board;              // Board: the board's lstat when the dry run first asked
    std::shared_ptr<Node> node;  // Own
  };
  // Keys and values in the arena, looked up by a view.
  template <typename Value>
  using ArenaMap = std::pmr::unordered_map<std::pmr::string, Value, ViewHash, std::equal_to<>>;
  using Names = std::pmr::vector<std::pmr::string>;
  // The spellings of one upper-cased name in one directory that the dry run changed: its own
  // files and directories, and the board's names it removed or renamed.
  struct Spellings {
    using allocator_type = std::pmr::polymorphic_allocator<>;  // the arena's, as the map's
    explicit Spellings(const allocator_type& arena) : own(arena), gone(arena) {}
    Names own;
    Names gone;
  };

  // What is at `path`, asking the board the first time.
  Known& Look(const std::string& path);
  // The entry of `path`, made (as the board's, its lstat not asked) when there is none.
  Known& Entry(std::string_view path);
  // The node for `path`, taking the board's file into memory's keeping when it has none yet;
  // null when nothing regular is there.
  std::shared_ptr<Node> Take(const std::string& path);
  std::shared_ptr<Node> Take(Known& k);
  // `node` gets the new name `path` (whose entry is `k`).
  void Place(Known& k, const std::string& path, std::shared_ptr<Node> node);
  // The path is gone, whatever stood there.
  void Unplace(Known& k, const std::string& path);
  static FileKind KindOf(const Known& k);
  std::shared_ptr<Node> Fresh();
  // The path's spelling is the dry run's own now.
  void SpellingOwned(const std::string& path);
  Spellings& SpellingsOf(const std::string& path);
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
  const Names& BoardSpellings(const std::string& dir, const std::string& name);

  FileSystem& board_;
  uint64_t boardStamp_ = 0;
  uint64_t stamp_ = 0;
  std::pmr::monotonic_buffer_resource arena_;  // before what it holds, which goes first
  ArenaMap<Known> paths_{&arena_};
  // By directory and upper-cased name, as SpellingKey gives them.
  ArenaMap<Spellings> spellings_{&arena_};
  std::string scratch_;  // keys put together for a lookup, without an allocation each
  // Set for every name whose spelling changed in some directory: most lookups are of names that
  // changed nowhere (directories, uploads not yet moved) and end here.
  std::bitset<kNameBits> changedNames_;
  // The board's directories listed for BoardSpellings, and their spellings by SpellingKey.
  ArenaMap<bool> listed_{&arena_};
  ArenaMap<Names> boardNames_{&arena_};
  uint64_t nextInode_ = 1;
};

// Reads `n` bytes of `node` from `offset` (fewer at its end).
std::string ReadNode(FileSystem& board, const OverlayFileSystem::Node& node, uint64_t offset,
                     size_t n);

}  // namespace kovra
