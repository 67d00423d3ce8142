/*
 * Applies a change to the live memory tree first and logs it afterwards, so a call that throws
 * logs nothing except the half of a torn write. Byte changes are logged per inode by the wrapper
 * that Wrap returns, name changes in one ordered list. A sync copies live state into the durable
 * maps and drops the matching log entries. Restart rebuilds the tree from those maps, plus a drawn
 * part of the logs when given a seed, and ends in SettleAll, which takes the result as durable.
 * After PowerOff the live tree still changes, but nothing is logged or made durable.
 */
#include "support/crashfs.h"

#include <algorithm>
#include <deque>

#include "platform/posix.h"
#include "platform/runerror.h"
#include "support/rng.h"

namespace kovra::testing {

namespace {

// Builds paths as the memory tree keys them, with no "./" and no double slash: "." and "a" give
// "a", "/" and "a" give "/a", "d" and "a" give "d/a".
std::string Join(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

std::string Normal(const std::string& path) {
  return path.empty() ? "." : path;
}

}  // namespace

// Passes every call on to the memory file, and notes each change of the bytes for the cut.
class CrashOutput : public OutputFile {
 public:
  // The node is the very object the inner file writes to, so its bytes show the outcome of each
  // inner call.
  CrashOutput(CrashFileSystem& fs, std::shared_ptr<MemoryFileSystem::Node> node,
              std::unique_ptr<OutputFile> inner, bool append)
      : fs_(fs), node_(std::move(node)), inner_(std::move(inner)), append_(append) {}

  void Write(std::string_view data) override {
    // Taken before the inner write, because in append mode that write moves the end of the file.
    uint64_t at = append_ ? node_->bytes.size() : pos_;
    try {
      inner_->Write(data);
    } catch (const RunError&) {
      // The memory file keeps half of a failed write when it tears them.
      if (fs_.m_.tearWrites) Note(at, data.substr(0, data.size() / 2));
      throw;
    }
    Note(at, data);
    pos_ = at + data.size();
  }
  // Needs no catch as Write has: the memory file tears only sequential writes, so a failed WriteAt
  // has changed nothing.
  void WriteAt(uint64_t offset, std::string_view data) override {
    uint64_t at = append_ ? node_->bytes.size() : offset;
    inner_->WriteAt(offset, data);
    Note(at, data);
  }
  void Truncate(uint64_t length) override {
    inner_->Truncate(length);
    if (!fs_.off_) fs_.NoteChange(node_->inode, {true, length, {}});
  }
  // The inner sync runs first, so one that throws leaves the durable bytes and the log as they
  // were.
  void Sync() override {
    inner_->Sync();
    if (fs_.off_) return;
    fs_.durableBytes_[node_->inode] = node_->bytes;
    fs_.pendingWrites_.erase(node_->inode);
  }
  FileStat Stat() override { return inner_->Stat(); }
  void CopyFrom(InputFile& from, uint64_t offset, uint64_t n) override {
    uint64_t at = append_ ? node_->bytes.size() : pos_;
    inner_->CopyFrom(from, offset, n);
    // The copied bytes never pass through this class, so they are read back from the node at the
    // place where the copy began.
    Note(at,
         std::string_view(node_->bytes).substr(static_cast<size_t>(at), static_cast<size_t>(n)));
    pos_ = at + n;
  }
  void SetModeAndOwner(const FileStat& like) override { inner_->SetModeAndOwner(like); }

 private:
  // Copies the data, since the view is the caller's and the log outlives the call.
  void Note(uint64_t at, std::string_view data) {
    if (!fs_.off_) fs_.NoteChange(node_->inode, {false, at, std::string(data)});
  }

  CrashFileSystem& fs_;
  std::shared_ptr<MemoryFileSystem::Node> node_;
  std::unique_ptr<OutputFile> inner_;
  bool append_;
  // Mirrors the inner file's own position, which cannot be read from here. It must move by the
  // same rules, or the log would put bytes where the file does not have them.
  uint64_t pos_ = 0;
};

CrashFileSystem::CrashFileSystem(MemoryFileSystem& memory) : m_(memory) {
  SettleAll();
}

void CrashFileSystem::SettleAll() {
  off_ = false;
  durableBytes_.clear();
  durableNames_.clear();
  pendingWrites_.clear();
  pendingNames_.clear();
  // nodes_ is added to, not cleared, so an inode stays known after its last name is gone.
  for (const auto& [path, node] : m_.files_) {
    nodes_[node->inode] = node;
    durableBytes_[node->inode] = node->bytes;
  }
  // A directory without children gets an empty entry too. Restart finds its roots among these
  // keys, so even an empty root must have one.
  for (const std::string& dir : m_.dirs_) durableNames_[dir] = Children(dir);
}

size_t CrashFileSystem::UnsyncedWrites() const {
  size_t n = 0;
  for (const auto& [inode, changes] : pendingWrites_) n += changes.size();
  return n;
}

std::optional<CrashFileSystem::Entry> CrashFileSystem::EntryAt(const std::string& path) const {
  std::string p = Normal(path);
  auto file = m_.files_.find(p);
  if (file != m_.files_.end()) return Entry{Entry::Kind::File, file->second->inode};
  if (m_.dirs_.count(p)) return Entry{Entry::Kind::Directory, 0};
  if (m_.links_.count(p)) return Entry{Entry::Kind::Link, 0};
  return std::nullopt;
}

std::map<std::string, CrashFileSystem::Entry> CrashFileSystem::Children(
    const std::string& dir) const {
  std::string d = Normal(dir);
  std::map<std::string, Entry> children;
  auto consider = [&](const std::string& path) {
    // The root is its own parent, so without the first test it would be listed as its own child.
    // EntryAt cannot come back empty here, as each path is taken from a set it looks in.
    if (path != d && posix::DirName(path) == d) children[posix::BaseName(path)] = *EntryAt(path);
  };
  for (const auto& [path, node] : m_.files_) consider(path);
  for (const std::string& path : m_.dirs_) consider(path);
  for (const std::string& path : m_.links_) consider(path);
  return children;
}

// Does not look at off_ itself: callers must test it first.
void CrashFileSystem::NoteChange(uint64_t inode, Change change) {
  pendingWrites_[inode].push_back(std::move(change));
}

// Call it after the change was made: the entry is read from the live tree, so a path that is gone
// is logged as a removal. A file's node is kept in nodes_ because Restart looks it up by inode.
void CrashFileSystem::NoteName(uint64_t change, const std::string& path) {
  if (off_) return;
  std::string p = Normal(path);
  std::optional<Entry> entry = EntryAt(p);
  if (entry && entry->kind == Entry::Kind::File) nodes_[entry->inode] = m_.files_.at(p);
  pendingNames_.push_back({change, posix::DirName(p), posix::BaseName(p), entry});
}

std::unique_ptr<OutputFile> CrashFileSystem::Wrap(const std::string& path, WriteMode mode,
                                                  bool existed, uint64_t sizeBefore,
                                                  std::unique_ptr<OutputFile> inner) {
  // The file is open by now, so its path must be in the map. Only a new file logs a name, and only
  // one that had bytes logs a truncate.
  std::shared_ptr<MemoryFileSystem::Node> node = m_.files_.at(path);
  if (!existed) NoteName(nextChange_++, path);
  if (mode == WriteMode::Truncate && sizeBefore > 0 && !off_)
    NoteChange(node->inode, {true, 0, {}});
  return std::make_unique<CrashOutput>(*this, std::move(node), std::move(inner),
                                       mode == WriteMode::Append);
}

std::unique_ptr<OutputFile> CrashFileSystem::OpenWrite(const std::string& path, WriteMode mode) {
  // Both facts must be read before the open, which may create the file or empty it.
  bool existed = m_.files_.count(path) != 0;
  uint64_t size = existed ? m_.files_.at(path)->bytes.size() : 0;
  return Wrap(path, mode, existed, size, m_.OpenWrite(path, mode));
}

std::unique_ptr<OutputFile> CrashFileSystem::OpenWriteBeneath(const std::string& base,
                                                              const std::string& path,
                                                              WriteMode mode) {
  bool existed = m_.files_.count(path) != 0;
  uint64_t size = existed ? m_.files_.at(path)->bytes.size() : 0;
  return Wrap(path, mode, existed, size, m_.OpenWriteBeneath(base, path, mode));
}

void CrashFileSystem::Rename(const std::string& from, const std::string& to, bool replace) {
  m_.Rename(from, to, replace);
  // One number for both sides, so that Restart draws once for the whole rename and cannot keep
  // just half of it.
  uint64_t change = nextChange_++;
  NoteName(change, from);
  NoteName(change, to);
}

bool CrashFileSystem::Link(const std::string& from, const std::string& to) {
  if (!m_.Link(from, to)) return false;
  NoteName(nextChange_++, to);
  return true;
}

void CrashFileSystem::Remove(const std::string& path) {
  m_.Remove(path);
  NoteName(nextChange_++, path);
}

void CrashFileSystem::MakeDirectory(const std::string& path, unsigned mode) {
  m_.MakeDirectory(path, mode);
  NoteName(nextChange_++, path);
}

void CrashFileSystem::SyncDirectory(const std::string& dir) {
  m_.SyncDirectory(dir);
  if (off_) return;
  std::string d = Normal(dir);
  if (!m_.dirs_.count(d)) return;
  durableNames_[d] = Children(d);
  // Only this directory's sides are settled. After a rename from a to b and a sync of b alone, the
  // removal in a is still pending, and a restart without a seed finds the file under both names.
  std::erase_if(pendingNames_, [&](const NameSide& side) { return side.dir == d; });
}

namespace {

// A disk writes a sector whole or not at all.
constexpr size_t kSector = 512;

// A write that a disk without a sync may have kept: all of it, its first sectors, only the length
// it gave the file (zeros where its bytes should be), or nothing.
void Replay(std::string& bytes, const CrashFileSystem::Change& c, Rng& rng) {
  // A lost truncate leaves the length alone, and the writes logged after it are replayed over the
  // old bytes.
  if (c.truncate) {
    if (rng.Chance(50)) bytes.resize(static_cast<size_t>(c.offset));
    return;
  }
  size_t at = static_cast<size_t>(c.offset);
  size_t keep = c.bytes.size();
  switch (rng.Below(4)) {
    case 0:
      return;
    case 1:
      break;
    case 2: {
      // Up to a sector boundary inside the write; a write within one sector has none.
      size_t first = (at / kSector + 1) * kSector;
      if (first >= at + c.bytes.size()) break;
      // Counts the boundaries strictly inside the write. For 1000 bytes at 100, first is 512 and
      // the end 1100, which gives 587 / 512 + 1 = 2 boundaries, 512 and 1024, so keep is 412 or
      // 924.
      size_t boundaries = (at + c.bytes.size() - 1 - first) / kSector + 1;
      keep = first + rng.Below(boundaries) * kSector - at;
      break;
    }
    case 3:
      if (bytes.size() < at + c.bytes.size()) bytes.resize(at + c.bytes.size(), '\0');
      return;
  }
  // The file can be shorter than the offset when an earlier write was dropped and this one kept;
  // zeros fill the gap.
  if (bytes.size() < at + keep) bytes.resize(at + keep, '\0');
  std::copy_n(c.bytes.begin(), keep, bytes.begin() + static_cast<long>(at));
}

}  // namespace

void CrashFileSystem::Restart(std::optional<uint64_t> seed) {
  Rng rng(seed.value_or(0));
  std::map<std::string, std::map<std::string, Entry>> names = durableNames_;
  if (seed) {
    std::map<uint64_t, bool> kept;  // by change: both sides of a rename go together
    for (const NameSide& side : pendingNames_) {
      // Drawn at the first side seen of a change and reused for its other side. Sides are applied
      // in the order they happened, so the latest kept one decides what a name stands for.
      if (!kept.count(side.change)) kept[side.change] = rng.Chance(50);
      if (!kept[side.change]) continue;
      if (side.entry) {
        names[side.dir][side.name] = *side.entry;
      } else {
        names[side.dir].erase(side.name);
      }
    }
  }
  std::map<uint64_t, std::string> bytes;
  for (const auto& [inode, node] : nodes_) {
    auto durable = durableBytes_.find(inode);
    // A file never synced has no durable bytes, so if only its name was made durable it comes back
    // empty.
    std::string b = durable == durableBytes_.end() ? std::string() : durable->second;
    if (seed) {
      auto pending = pendingWrites_.find(inode);
      if (pending != pendingWrites_.end())
        for (const Change& c : pending->second) Replay(b, c, rng);
    }
    bytes[inode] = std::move(b);
  }

  // The tree as the next boot finds it: the directories reachable from the roots by durable names.
  m_.files_.clear();
  m_.dirs_.clear();
  m_.links_.clear();
  m_.unseen_.clear();
  std::deque<std::string> walk;
  // Roots are the directories that are their own parent. The rest must be reached through a name
  // that survived, so a directory whose creation was lost takes its whole content with it.
  for (const auto& [dir, children] : names)
    if (posix::DirName(dir) == dir) walk.push_back(dir);
  while (!walk.empty()) {
    std::string dir = walk.front();
    walk.pop_front();
    if (!m_.dirs_.insert(dir).second) continue;
    for (const auto& [name, entry] : names[dir]) {
      std::string path = Join(dir, name);
      switch (entry.kind) {
        case Entry::Kind::File: {
          std::shared_ptr<MemoryFileSystem::Node> node = nodes_.at(entry.inode);
          // Touched only on a real difference, so a file that lost nothing keeps its times. Names
          // of one inode get the same node again and remain hard links.
          if (node->bytes != bytes[entry.inode]) {
            node->bytes = bytes[entry.inode];
            m_.Touch(*node);
          }
          m_.files_[path] = node;
          break;
        }
        case Entry::Kind::Directory:
          walk.push_back(path);
          break;
        case Entry::Kind::Link:
          m_.links_.insert(path);
          break;
      }
    }
  }
  SettleAll();
}

}  // namespace kovra::testing
