#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/filesystem.h"

namespace kovra {

// A file system for a dry run: what it reads comes from the board as it is, and whatever the run
// writes, renames or removes stays in memory, so the run's own code can go through every step
// and the board is not touched. A file is taken from the board only as far as it is read: an
// append to a large list keeps the list where it is and holds just the new bytes; a rename or a
// second name of an upload keeps pointing at the board's file. Nothing is ever flushed, locked
// or written to the board.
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
  void WriteNewFile(const std::string& to,
                    const std::function<void(OutputFile&)>& fill) override;
  std::string CurrentDirectory() override { return board_.CurrentDirectory(); }
  bool MayWrite(const std::string&) override { return true; }
  uint32_t UserId() override { return board_.UserId(); }

  // A file as the dry run sees it: the first `kept` bytes of a file of the board (none when
  // `boardPath` is empty), then bytes of its own.
  struct Node {
    std::string boardPath;
    uint64_t kept = 0;
    std::string added;
    FileStat stat;  // identity and times; its size is kept + added
  };

 private:
  // The node at `path`, or null when the path is the board's (or nothing) as it stands.
  std::shared_ptr<Node> Own(const std::string& path) const;
  bool Hidden(const std::string& path) const { return hidden_.count(path) != 0; }
  // The node for `path`, taking the board's file into memory's keeping when it has none yet.
  std::shared_ptr<Node> Take(const std::string& path);
  void Place(const std::string& path, std::shared_ptr<Node> node);
  void Unplace(const std::string& path);
  std::shared_ptr<Node> Fresh();

  FileSystem& board_;
  std::unordered_map<std::string, std::shared_ptr<Node>> nodes_;  // by path
  std::unordered_set<std::string> hidden_;  // the board's paths removed or renamed
  std::set<std::string> directories_;       // made by the dry run
  // The dry run's own spellings of each name, by its directory and upper-cased name.
  std::unordered_map<std::string, std::set<std::string>> spellings_;
  uint64_t nextInode_ = 1;
};

// Reads `n` bytes of `node` from `offset` (fewer at its end).
std::string ReadNode(FileSystem& board, const OverlayFileSystem::Node& node, uint64_t offset,
                     size_t n);

}  // namespace kovra
