#pragma once

// A power cut over the memory file system. Beside the live tree it keeps a durable image that
// only the sync calls update: OutputFile::Sync makes that file's bytes durable, SyncDirectory
// makes that directory's names durable (creations, removals, renames and links in it), and
// SyncTogether does both through them. Restart reverts every file and directory to the image,
// as the next boot finds the disk; with a seed, a random part of what was never synced survives
// as well (whole writes, their first sectors, a length grown with zeros; a name change kept or
// not), as a real disk might.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/filesystem.h"
#include "support/fakes.h"

namespace kovra::testing {

// Thrown from the operation at which the power goes: nothing of it happens.
struct PowerCut {};

class CrashFileSystem : public FileSystem {
 public:
  explicit CrashFileSystem(MemoryFileSystem& memory);

  // Takes what the memory file system holds now as durable, as after a clean shutdown.
  void SettleAll();
  // From now on nothing the run does reaches the disk, whatever it still calls while it unwinds.
  void PowerOff() { off_ = true; }
  bool PoweredOff() const { return off_; }
  // Reverts the tree to the durable image (and, with a seed, a random part of the rest), then
  // powers on: what it holds now is durable.
  void Restart(std::optional<uint64_t> seed = std::nullopt);

  // What a cut now would lose, for messages.
  size_t UnsyncedWrites() const;
  size_t UnsyncedNameChanges() const { return pendingNames_.size(); }

  FileKind Kind(const std::string& path) override { return m_.Kind(path); }
  FileStat Stat(const std::string& path) override { return m_.Stat(path); }
  FileStat StatFollowingLinks(const std::string& path) override {
    return m_.StatFollowingLinks(path);
  }
  std::vector<std::string> List(const std::string& dir) override { return m_.List(dir); }
  std::optional<DirEntry> FindCaseBlind(const std::string& dir, const std::string& name,
                                        Freshness freshness) override {
    return m_.FindCaseBlind(dir, name, freshness);
  }
  std::unique_ptr<InputFile> OpenRead(const std::string& path) override {
    return m_.OpenRead(path);
  }
  std::unique_ptr<InputFile> OpenReadBeneath(const std::string& base,
                                             const std::string& path) override {
    return m_.OpenReadBeneath(base, path);
  }
  std::unique_ptr<OutputFile> OpenWrite(const std::string& path, WriteMode mode) override;
  std::unique_ptr<OutputFile> OpenWriteBeneath(const std::string& base, const std::string& path,
                                               WriteMode mode) override;
  uint64_t Length(const std::string& path) override { return m_.Length(path); }
  std::string ReadAt(const std::string& path, uint64_t offset, size_t n) override {
    return m_.ReadAt(path, offset, n);
  }
  void Rename(const std::string& from, const std::string& to, bool replace) override;
  bool Link(const std::string& from, const std::string& to) override;
  void Remove(const std::string& path) override;
  void MakeDirectory(const std::string& path, unsigned mode) override;
  void SyncDirectory(const std::string& dir) override;
  std::unique_ptr<DirectoryLock> TryLockDirectory(const std::string& dir,
                                                  std::string& holder) override {
    return m_.TryLockDirectory(dir, holder);
  }
  WriterCheck CheckWriters(const std::string& path) override { return m_.CheckWriters(path); }
  std::string CurrentDirectory() override { return m_.CurrentDirectory(); }

  // A directory entry: a file's inode, a directory or a symbolic link.
  struct Entry {
    enum class Kind { File, Directory, Link } kind = Kind::File;
    uint64_t inode = 0;
    bool operator==(const Entry&) const = default;
  };
  // One write since the file's last sync, or a change of its length.
  struct Change {
    bool truncate = false;
    uint64_t offset = 0;  // the new length, for a truncate
    std::string bytes;
  };
  void NoteChange(uint64_t inode, Change change);

 private:
  // One side of a name change: what `name` in `dir` stands for afterwards (nothing: removed).
  struct NameSide {
    uint64_t change = 0;  // the sides of one rename share it, and are kept or lost together
    std::string dir;
    std::string name;
    std::optional<Entry> entry;
  };

  std::optional<Entry> EntryAt(const std::string& path) const;
  std::map<std::string, Entry> Children(const std::string& dir) const;
  void NoteName(uint64_t change, const std::string& path);
  std::unique_ptr<OutputFile> Wrap(const std::string& path, WriteMode mode, bool existed,
                                   uint64_t sizeBefore, std::unique_ptr<OutputFile> inner);

  MemoryFileSystem& m_;
  bool off_ = false;
  std::map<uint64_t, std::shared_ptr<MemoryFileSystem::Node>> nodes_;  // every inode seen
  std::map<uint64_t, std::string> durableBytes_;
  std::map<std::string, std::map<std::string, Entry>> durableNames_;  // by directory
  std::map<uint64_t, std::vector<Change>> pendingWrites_;
  std::vector<NameSide> pendingNames_;
  uint64_t nextChange_ = 1;
  friend class CrashOutput;
};

}  // namespace kovra::testing
