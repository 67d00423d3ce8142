#include "platform/overlayfs.h"

#include <algorithm>

#include "platform/dirindex.h"
#include "platform/posix.h"
#include "platform/runerror.h"

namespace kovra {

namespace {

// Identities of the dry run's own files: a device no file of the board is on.
constexpr uint64_t kOwnDevice = ~uint64_t{0};

[[noreturn]] void Missing(const std::string& action, const std::string& path) {
  throw RunError(action, path, "No such file or directory");
}

class NodeInput : public InputFile {
 public:
  NodeInput(FileSystem& board, std::shared_ptr<OverlayFileSystem::Node> node)
      : board_(board), node_(std::move(node)) {}
  size_t Read(char* buf, size_t n) override {
    size_t got = ReadAt(pos_, buf, n);
    pos_ += got;
    return got;
  }
  size_t ReadAt(uint64_t offset, char* buf, size_t n) override {
    std::string bytes = ReadNode(board_, *node_, offset, n);
    std::copy(bytes.begin(), bytes.end(), buf);
    return bytes.size();
  }
  FileStat Stat() override { return node_->stat; }

 private:
  FileSystem& board_;
  std::shared_ptr<OverlayFileSystem::Node> node_;
  uint64_t pos_ = 0;
};

class NodeOutput : public OutputFile {
 public:
  NodeOutput(FileSystem& board, std::shared_ptr<OverlayFileSystem::Node> node, bool append)
      : board_(board), node_(std::move(node)), append_(append) {}
  void Write(std::string_view bytes) override {
    uint64_t at = append_ ? node_->stat.size : pos_;
    WriteAt(at, bytes);
    pos_ = at + bytes.size();
  }
  void WriteAt(uint64_t offset, std::string_view bytes) override {
    OverlayFileSystem::Node& n = *node_;
    if (offset < n.kept) {
      // Writing into the board's part: the dry run keeps a whole copy of the file from here on.
      n.added = ReadNode(board_, n, 0, static_cast<size_t>(n.kept)) + n.added;
      n.kept = 0;
    }
    size_t at = static_cast<size_t>(offset - n.kept);
    if (n.added.size() < at + bytes.size()) n.added.resize(at + bytes.size(), '\0');
    n.added.replace(at, bytes.size(), bytes);
    Changed();
  }
  void Truncate(uint64_t length) override {
    OverlayFileSystem::Node& n = *node_;
    if (length <= n.kept) {
      n.kept = length;
      n.added.clear();
    } else {
      n.added.resize(static_cast<size_t>(length - n.kept), '\0');
    }
    Changed();
  }
  void Sync() override {}
  FileStat Stat() override { return node_->stat; }
  void CopyFrom(InputFile& from, uint64_t offset, uint64_t n) override {
    std::string buf(static_cast<size_t>(std::min<uint64_t>(n, 1 << 16)), '\0');
    while (n > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
      size_t got = from.ReadAt(offset, buf.data(), want);
      if (got == 0) throw RunError("cannot copy", "a file", "the file copied from ended early");
      Write(std::string_view(buf.data(), got));
      offset += got;
      n -= got;
    }
  }
  void SetModeAndOwner(const FileStat& like) override {
    node_->stat.mode = like.mode;
    node_->stat.uid = like.uid;
    node_->stat.gid = like.gid;
  }

 private:
  void Changed() {
    FileStat& st = node_->stat;
    st.size = node_->kept + node_->added.size();
    st.mtimeNs = st.ctimeNs = st.ctimeNs + 1;
  }

  FileSystem& board_;
  std::shared_ptr<OverlayFileSystem::Node> node_;
  bool append_;
  uint64_t pos_ = 0;
};

// The one key that all spellings of a name in a directory share.
std::string FoldedPath(const std::string& path) {
  return JoinPath(posix::DirName(path), UpperAscii(posix::BaseName(path)));
}

}  // namespace

std::string ReadNode(FileSystem& board, const OverlayFileSystem::Node& node, uint64_t offset,
                     size_t n) {
  std::string out;
  if (offset < node.kept) {
    size_t fromBoard = static_cast<size_t>(std::min<uint64_t>(n, node.kept - offset));
    out = board.ReadAt(node.boardPath, offset, fromBoard);
    if (out.size() < fromBoard) out.resize(fromBoard, '\0');  // the board's file shrank since
    offset += fromBoard;
    n -= fromBoard;
  }
  uint64_t at = offset - node.kept;
  if (n > 0 && at < node.added.size())
    out.append(node.added, static_cast<size_t>(at),
               std::min(n, node.added.size() - static_cast<size_t>(at)));
  return out;
}

std::shared_ptr<OverlayFileSystem::Node> OverlayFileSystem::Own(const std::string& path) const {
  auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : it->second;
}

std::shared_ptr<OverlayFileSystem::Node> OverlayFileSystem::Fresh() {
  auto node = std::make_shared<Node>();
  node->stat.kind = FileKind::Regular;
  node->stat.device = kOwnDevice;
  node->stat.inode = nextInode_++;
  node->stat.mode = 0644;
  node->stat.uid = board_.UserId();
  node->stat.links = 0;
  return node;
}

std::shared_ptr<OverlayFileSystem::Node> OverlayFileSystem::Take(const std::string& path) {
  if (auto node = Own(path)) return node;
  if (Hidden(path)) return nullptr;
  FileStat st = board_.Stat(path);
  if (st.kind != FileKind::Regular) return nullptr;
  auto node = std::make_shared<Node>();
  node->boardPath = path;
  node->kept = st.size;
  node->stat = st;
  node->stat.links = 0;
  Place(path, node);
  return node;
}

void OverlayFileSystem::Place(const std::string& path, std::shared_ptr<Node> node) {
  ++node->stat.links;
  nodes_[path] = std::move(node);
  spellings_[FoldedPath(path)].insert(posix::BaseName(path));
}

void OverlayFileSystem::Unplace(const std::string& path) {
  auto it = nodes_.find(path);
  if (it != nodes_.end()) {
    --it->second->stat.links;
    nodes_.erase(it);
    auto s = spellings_.find(FoldedPath(path));
    if (s != spellings_.end()) s->second.erase(posix::BaseName(path));
  }
  hidden_.insert(path);
}

FileKind OverlayFileSystem::Kind(const std::string& path) {
  if (nodes_.count(path)) return FileKind::Regular;
  if (directories_.count(path)) return FileKind::Directory;
  if (Hidden(path)) return FileKind::Missing;
  return board_.Kind(path);
}

FileStat OverlayFileSystem::Stat(const std::string& path) {
  if (auto node = Own(path)) return node->stat;
  if (directories_.count(path)) {
    FileStat st;
    st.kind = FileKind::Directory;
    st.device = kOwnDevice;
    st.inode = std::hash<std::string>{}(path);
    st.mode = 0700;
    return st;
  }
  if (Hidden(path)) return FileStat{};
  return board_.Stat(path);
}

FileStat OverlayFileSystem::StatFollowingLinks(const std::string& path) {
  if (nodes_.count(path) || directories_.count(path) || Hidden(path)) return Stat(path);
  return board_.StatFollowingLinks(path);
}

std::vector<std::string> OverlayFileSystem::List(const std::string& dir) {
  std::set<std::string> names;
  for (std::string& name : board_.List(dir))
    if (!Hidden(JoinPath(dir, name))) names.insert(std::move(name));
  auto inDir = [&](const std::string& path) {
    if (posix::DirName(path) == (dir.empty() ? "." : dir)) names.insert(posix::BaseName(path));
  };
  for (const auto& [path, node] : nodes_) inDir(path);
  for (const std::string& path : directories_) inDir(path);
  return {names.begin(), names.end()};
}

std::optional<DirEntry> OverlayFileSystem::FindCaseBlind(const std::string& dir,
                                                         const std::string& name,
                                                         Freshness freshness) {
  std::vector<std::string> candidates;
  auto own = spellings_.find(JoinPath(dir, UpperAscii(name)));
  if (own != spellings_.end()) candidates.assign(own->second.begin(), own->second.end());
  std::optional<DirEntry> onBoard = board_.FindCaseBlind(dir, name, freshness);
  if (onBoard && Hidden(JoinPath(dir, onBoard->name))) {
    // The board's best spelling went in this dry run: another spelling of the board may stand.
    for (std::string& other : board_.List(dir))
      if (EqualsIgnoringAsciiCase(other, name) && !Hidden(JoinPath(dir, other)))
        candidates.push_back(std::move(other));
    onBoard.reset();
  }
  if (onBoard) candidates.push_back(onBoard->name);
  std::optional<std::string> best = BestSpelling(candidates, name);
  if (!best) return std::nullopt;
  if (onBoard && *best == onBoard->name) return onBoard;
  return DirEntry{*best, Kind(JoinPath(dir, *best))};
}

std::unique_ptr<InputFile> OverlayFileSystem::OpenRead(const std::string& path) {
  if (auto node = Own(path)) return std::make_unique<NodeInput>(board_, node);
  if (Hidden(path)) Missing("cannot open", path);
  return board_.OpenRead(path);
}

std::unique_ptr<InputFile> OverlayFileSystem::OpenReadBeneath(const std::string& base,
                                                              const std::string& path) {
  if (auto node = Own(path)) return std::make_unique<NodeInput>(board_, node);
  if (Hidden(path)) Missing("cannot open", path);
  return board_.OpenReadBeneath(base, path);
}

std::unique_ptr<OutputFile> OverlayFileSystem::OpenWrite(const std::string& path,
                                                         WriteMode mode) {
  FileKind kind = Kind(path);
  if (kind != FileKind::Regular && kind != FileKind::Missing)
    throw RunError("cannot open for writing", path, "it is not a regular file");
  if (kind == FileKind::Regular && mode == WriteMode::CreateNew)
    throw RunError("cannot open for writing", path, "File exists");
  if (kind == FileKind::Missing && mode == WriteMode::Existing)
    Missing("cannot open for writing", path);
  std::shared_ptr<Node> node = Take(path);
  if (node && node->stat.links > 1)
    throw RunError("cannot open for writing", path,
                   "it has " + std::to_string(node->stat.links) + " names");
  if (!node) {
    if (!directories_.count(posix::DirName(path)) && Kind(posix::DirName(path)) == FileKind::Missing)
      Missing("cannot create", path);
    node = Fresh();
    Place(path, node);
  }
  if (mode == WriteMode::Truncate) {
    node->kept = 0;
    node->added.clear();
    node->stat.size = 0;
  }
  return std::make_unique<NodeOutput>(board_, node, mode == WriteMode::Append);
}

std::unique_ptr<OutputFile> OverlayFileSystem::OpenWriteBeneath(const std::string&,
                                                                const std::string& path,
                                                                WriteMode mode) {
  return OpenWrite(path, mode);
}

uint64_t OverlayFileSystem::Length(const std::string& path) {
  FileStat st = Stat(path);
  if (st.kind == FileKind::Missing) Missing("cannot stat", path);
  return st.size;
}

std::string OverlayFileSystem::ReadAt(const std::string& path, uint64_t offset, size_t n) {
  if (auto node = Own(path)) return ReadNode(board_, *node, offset, n);
  if (Hidden(path)) Missing("cannot open", path);
  return board_.ReadAt(path, offset, n);
}

void OverlayFileSystem::Rename(const std::string& from, const std::string& to, bool replace) {
  std::shared_ptr<Node> node = Take(from);
  if (!node) Missing("cannot rename " + from + " to", to);
  if (from == to) return;
  if (!replace && Kind(to) != FileKind::Missing)
    throw RunError("cannot rename " + from + " to", to, "File exists");
  Unplace(to);
  Place(to, node);
  Unplace(from);
}

bool OverlayFileSystem::Link(const std::string& from, const std::string& to) {
  std::shared_ptr<Node> node = Take(from);
  if (!node) Missing("cannot link " + from + " to", to);
  if (Kind(to) != FileKind::Missing) throw RunError("cannot link " + from + " to", to, "File exists");
  Place(to, node);
  return true;
}

void OverlayFileSystem::Remove(const std::string& path) {
  if (Kind(path) != FileKind::Regular) Missing("cannot delete", path);
  Take(path);
  Unplace(path);
}

void OverlayFileSystem::MakeDirectory(const std::string& path, unsigned) {
  if (Kind(path) != FileKind::Missing)
    throw RunError("cannot create the directory", path, "File exists");
  directories_.insert(path);
  hidden_.erase(path);
  spellings_[FoldedPath(path)].insert(posix::BaseName(path));
}

std::unique_ptr<DirectoryLock> OverlayFileSystem::TryLockDirectory(const std::string&,
                                                                   std::string&) {
  return std::make_unique<DirectoryLock>();  // a dry run holds nothing
}

// A dry run cannot tell what a writer will have added by the time the board is sorted, and an
// upload's writer changes nothing of the plan's other decisions: it waits for none.
WriterCheck OverlayFileSystem::CheckWriters(const std::string& path) {
  if (Kind(path) != FileKind::Regular) Missing("cannot open", path);
  return WriterCheck::NoWriter;
}

void OverlayFileSystem::WriteNewFile(const std::string& to,
                                     const std::function<void(OutputFile&)>& fill) {
  if (Kind(to) != FileKind::Missing) throw RunError("cannot create", to, "File exists");
  std::shared_ptr<Node> node = Fresh();
  NodeOutput out(board_, node, false);
  fill(out);
  Place(to, node);
}

}  // namespace kovra
