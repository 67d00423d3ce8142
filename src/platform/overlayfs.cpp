#include "platform/overlayfs.h"

#include <algorithm>
#include <set>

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
    if (at == n.added.size()) {
      n.added.append(bytes);  // at the end, as appends and journal records are
    } else {
      if (n.added.size() < at + bytes.size()) n.added.resize(at + bytes.size(), '\0');
      n.added.replace(at, bytes.size(), bytes);
    }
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
    // The memory goes with the bytes: a journal is cut back after every batch of moves.
    if (n.added.capacity() > 2 * n.added.size() + 4096) n.added.shrink_to_fit();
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

// As UpperAscii upper-cases, a byte at a time.
char UpperByte(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A directory as the key of its changed spellings: without a trailing slash (but "/" itself).
std::string_view DirKey(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir;
}

// The directory (as DirKey gives it) and the name of `path`, as FindCaseBlind is asked them.
std::pair<std::string_view, std::string_view> SplitPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {slash == 0 ? "/" : DirKey(path.substr(0, slash)), path.substr(slash + 1)};
}

bool Holds(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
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

OverlayFileSystem::Known& OverlayFileSystem::Entry(std::string_view path) {
  auto& at = paths_.Get(path);
  at.second.path = at.first;
  return at.second;
}

OverlayFileSystem::Known& OverlayFileSystem::Look(const std::string& path) {
  if (auto* at = paths_.Find(path)) return at->second;
  // Asked first: a board that cannot answer leaves the path unknown, to be asked again.
  FileStat st = board_.Stat(path);
  Known& k = Entry(path);
  k.board = st;
  return k;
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
  return Take(Look(path));
}

std::shared_ptr<OverlayFileSystem::Node> OverlayFileSystem::Take(Known& k) {
  if (k.what == Known::What::Own) return k.node;
  if (k.what != Known::What::Board || k.board.kind != FileKind::Regular) return nullptr;
  // The board's file under the same name: no spelling changes, and its links are the board's.
  auto node = std::make_shared<Node>();
  node->boardPath = k.path;
  node->kept = k.board.size;
  node->stat = k.board;
  k.what = Known::What::Own;
  k.node = node;
  return node;
}

void OverlayFileSystem::Place(Known& k, std::shared_ptr<Node> node) {
  ++node->stat.links;
  k.what = Known::What::Own;
  k.node = std::move(node);
  Spelt(k, true);
}

// The board is seen as the dry run first found it (its queue is never read here), so its stamp
// is asked without reading the queue either.
std::optional<uint64_t> OverlayFileSystem::DirectoriesStamp(Freshness) {
  std::optional<uint64_t> board = board_.DirectoriesStamp(Freshness::SameWalk);
  if (!board) return std::nullopt;
  if (*board != boardStamp_) {
    boardStamp_ = *board;
    ++stamp_;
  }
  return stamp_;
}

void OverlayFileSystem::Unplace(Known& k) {
  ++stamp_;
  if (k.what == Known::What::Own) --k.node->stat.links;
  k.what = Known::What::Gone;
  k.node.reset();
  Spelt(k, false);
}

void OverlayFileSystem::Spelt(const Known& k, bool own) {
  auto [dir, name] = SplitPath(k.path);
  changedNames_.set(NameBit(name));
  spellings_.Get(SpellingKey(dir, name)).second.Set(name, own);
}

const std::string& OverlayFileSystem::SpellingKey(std::string_view dir, std::string_view name) {
  // A name holds no slash, so the last one parts the two again.
  scratch_.assign(dir);
  scratch_ += '/';
  const size_t at = scratch_.size();
  scratch_ += name;
  for (size_t i = at; i < scratch_.size(); ++i) scratch_[i] = UpperByte(scratch_[i]);
  return scratch_;
}

const std::string& OverlayFileSystem::Joined(const std::string& dir, std::string_view name) {
  scratch_.assign(dir);
  if (!dir.empty() && dir.back() != '/') scratch_ += '/';
  scratch_ += name;  // as JoinPath puts them together
  return scratch_;
}

size_t OverlayFileSystem::NameBit(std::string_view name) {
  uint32_t h = 2166136261u;  // FNV-1a over the upper-cased bytes
  for (char c : name) h = (h ^ static_cast<unsigned char>(UpperByte(c))) * 16777619u;
  return (h ^ (h >> 15)) % kNameBits;
}

const OverlayFileSystem::Spellings* OverlayFileSystem::Changed(const std::string& dir,
                                                               const std::string& name) {
  if (!changedNames_.test(NameBit(name))) return nullptr;
  auto* s = spellings_.Find(SpellingKey(DirKey(dir), name));
  return s == nullptr ? nullptr : &s->second;
}

std::string OverlayFileSystem::BoardFileOf(const std::string& path) {
  const Known& k = Look(path);
  if (k.what == Known::What::Board) return k.board.kind == FileKind::Regular ? path : "";
  if (k.what != Known::What::Own || k.node->boardPath.empty() || !k.node->added.empty()) return "";
  return k.node->boardPath;
}

FileKind OverlayFileSystem::Kind(const std::string& path) {
  return KindOf(Look(path));
}

FileKind OverlayFileSystem::KindOf(const Known& k) {
  switch (k.what) {
    case Known::What::Own:
      return FileKind::Regular;
    case Known::What::Directory:
      return FileKind::Directory;
    case Known::What::Gone:
      return FileKind::Missing;
    case Known::What::Board:
      break;
  }
  return k.board.kind;
}

FileStat OverlayFileSystem::Stat(const std::string& path) {
  const Known& k = Look(path);
  switch (k.what) {
    case Known::What::Own:
      return k.node->stat;
    case Known::What::Directory: {
      FileStat st;
      st.kind = FileKind::Directory;
      st.device = kOwnDevice;
      st.inode = std::hash<std::string>{}(path);
      st.mode = 0700;
      return st;
    }
    case Known::What::Gone:
      return FileStat{};
    case Known::What::Board:
      break;
  }
  return k.board;
}

FileStat OverlayFileSystem::StatFollowingLinks(const std::string& path) {
  auto* at = paths_.Find(path);
  if (at != nullptr && at->second.what != Known::What::Board) return Stat(path);
  return board_.StatFollowingLinks(path);
}

std::vector<std::string> OverlayFileSystem::List(const std::string& dir) {
  std::set<std::string> names;
  for (std::string& name : board_.List(dir)) {
    auto* at = paths_.Find(JoinPath(dir, name));
    if (at == nullptr || at->second.what != Known::What::Gone) names.insert(std::move(name));
  }
  const std::string& parent = dir.empty() ? std::string(".") : dir;
  for (const auto& [key, k] : paths_.Entries()) {
    if (k.what != Known::What::Own && k.what != Known::What::Directory) continue;
    const std::string path(key);
    if (posix::DirName(path) == parent) names.insert(posix::BaseName(path));
  }
  return {names.begin(), names.end()};
}

const std::vector<std::string>& OverlayFileSystem::BoardSpellings(const std::string& dir,
                                                                  const std::string& name) {
  const std::string_view key = DirKey(dir);
  BoardNames& asked = boardNames_.Get(SpellingKey(key, name)).second;
  if (asked.known) return asked.spellings;
  Listing& listing = listed_.Get(key).second;
  if (!listing.read) {
    listing.names = board_.ListIndexed(dir);
    listing.read = true;
  }
  for (const std::string& spelling : listing.names)
    if (EqualsIgnoringAsciiCase(spelling, name)) asked.spellings.push_back(spelling);
  asked.known = true;
  return asked.spellings;
}

// The board is seen as the dry run first found it: its index is not asked to read what changed
// on the board since its last look (a read of the change queue for every entry; a directory
// looked into for the first time is read as it is then).
std::optional<DirEntry> OverlayFileSystem::FindCaseBlind(const std::string& dir,
                                                         const std::string& name, Freshness) {
  const Spellings* changed = Changed(dir, name);
  // The exact name is one the dry run made: it stands whatever the board holds (a moved upload
  // is looked up again under its new name).
  if (changed && changed->Holds(name, true)) return DirEntry{name, Kind(Joined(dir, name))};
  std::optional<DirEntry> onBoard = board_.FindCaseBlind(dir, name, Freshness::SameWalk);
  if (!changed) {
    // No spelling of the name changed here: the board's answer stands. When it has none, the
    // name's own lstat is answered without asking the board.
    if (!onBoard) Entry(Joined(dir, name));
    return onBoard;
  }
  const Spellings& s = *changed;
  std::vector<std::string> candidates;
  for (const Spellings::Spelling& spelling : s.names)
    if (spelling.own) candidates.emplace_back(spelling.name);
  if (onBoard && s.Holds(onBoard->name, false)) {
    // The board's best spelling went in this dry run: another spelling of the board may stand.
    for (const std::string& other : BoardSpellings(dir, name))
      if (!s.Holds(other, false) && !Holds(candidates, other)) candidates.emplace_back(other);
    onBoard.reset();
  }
  if (onBoard && !Holds(candidates, onBoard->name)) candidates.push_back(onBoard->name);
  std::optional<std::string> best = BestSpelling(candidates, name);
  if (!best) return std::nullopt;
  if (onBoard && *best == onBoard->name && !s.Holds(*best, true)) return onBoard;
  return DirEntry{*best, Kind(JoinPath(dir, *best))};
}

std::unique_ptr<InputFile> OverlayFileSystem::OpenRead(const std::string& path) {
  const Known& k = Look(path);
  if (k.what == Known::What::Own) return std::make_unique<NodeInput>(board_, k.node);
  if (k.what == Known::What::Gone) Missing("cannot open", path);
  return board_.OpenRead(path);
}

std::unique_ptr<InputFile> OverlayFileSystem::OpenReadBeneath(const std::string& base,
                                                              const std::string& path) {
  const Known& k = Look(path);
  if (k.what == Known::What::Own) return std::make_unique<NodeInput>(board_, k.node);
  if (k.what == Known::What::Gone) Missing("cannot open", path);
  return board_.OpenReadBeneath(base, path);
}

std::unique_ptr<OutputFile> OverlayFileSystem::OpenWrite(const std::string& path, WriteMode mode) {
  Known& k = Look(path);
  const FileKind kind = KindOf(k);
  if (kind != FileKind::Regular && kind != FileKind::Missing)
    throw RunError("cannot open for writing", path, "it is not a regular file");
  if (kind == FileKind::Regular && mode == WriteMode::CreateNew)
    throw RunError("cannot open for writing", path, "File exists");
  if (kind == FileKind::Missing && mode == WriteMode::Existing)
    Missing("cannot open for writing", path);
  std::shared_ptr<Node> node = Take(k);
  if (node && node->stat.links > 1)
    throw RunError("cannot open for writing", path,
                   "it has " + std::to_string(node->stat.links) + " names");
  if (!node) {
    if (Kind(posix::DirName(path)) == FileKind::Missing) Missing("cannot create", path);
    node = Fresh();
    Place(k, node);
  }
  if (mode == WriteMode::Truncate) {
    node->kept = 0;
    std::string().swap(node->added);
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
  const Known& k = Look(path);
  if (k.what == Known::What::Own) return ReadNode(board_, *k.node, offset, n);
  if (k.what == Known::What::Gone) Missing("cannot open", path);
  return board_.ReadAt(path, offset, n);
}

void OverlayFileSystem::Rename(const std::string& from, const std::string& to, bool replace) {
  Known& source = Look(from);
  std::shared_ptr<Node> node = Take(source);
  if (!node) Missing("cannot rename " + from + " to", to);
  if (from == to) return;
  Known& target = Look(to);
  bool taken = KindOf(target) != FileKind::Missing;
  if (!replace && taken) throw RunError("cannot rename " + from + " to", to, "File exists");
  if (taken) Unplace(target);
  Place(target, node);
  Unplace(source);
}

bool OverlayFileSystem::Link(const std::string& from, const std::string& to) {
  std::shared_ptr<Node> node = Take(from);
  if (!node) Missing("cannot link " + from + " to", to);
  Known& target = Look(to);
  if (KindOf(target) != FileKind::Missing)
    throw RunError("cannot link " + from + " to", to, "File exists");
  Place(target, node);
  return true;
}

void OverlayFileSystem::Remove(const std::string& path) {
  Known& k = Look(path);
  if (!Take(k)) Missing("cannot delete", path);
  Unplace(k);
}

void OverlayFileSystem::MakeDirectory(const std::string& path, unsigned) {
  if (Kind(path) != FileKind::Missing)
    throw RunError("cannot create the directory", path, "File exists");
  Known& k = Look(path);
  k.what = Known::What::Directory;
  k.node.reset();
  Spelt(k, true);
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
  Place(Look(to), node);
}

}  // namespace kovra
