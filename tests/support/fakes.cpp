/*
 * Keeps a file tree in maps from path to shared node, so a hard link is two paths to one node, and
 * an open file goes on working after its name is renamed or removed. File operations pass through
 * Check before they change anything, where a test's hook can watch them or throw to make them
 * fail; changes that succeed are written to the journal. The Add and Set methods prepare a tree
 * without the hook or the journal. Beside it stand a command runner that records its calls and
 * answers from the test, and a board that wires the fakes into one platform.
 */
#include "support/fakes.h"

#include <algorithm>
#include <functional>

#include "platform/dirindex.h"
#include "platform/posix.h"
#include "platform/runerror.h"

namespace kovra::testing {

namespace {

// An empty path means the current directory, which the tree holds under ".".
std::string Normal(const std::string& path) {
  return path.empty() ? "." : path;
}

class MemoryInput : public InputFile {
 public:
  MemoryInput(MemoryFileSystem& fs, std::shared_ptr<MemoryFileSystem::Node> node, std::string path)
      : fs_(fs), node_(std::move(node)), path_(std::move(path)) {}
  size_t Read(char* buf, size_t n) override {
    fs_.Check("read", path_);
    // The comparison comes first because the subtraction is unsigned: if the file was cut below
    // pos_ while open, it would wrap to a huge count. With 10 bytes, pos_ 8 and n 5, take is 2.
    size_t take = pos_ >= node_->bytes.size() ? 0 : std::min(n, node_->bytes.size() - pos_);
    std::copy_n(node_->bytes.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  // Leaves pos_ alone, so it can be mixed with Read. A range that crosses the end gives a short
  // count, which CopyFrom relies on to notice a source that is too small.
  size_t ReadAt(uint64_t offset, char* buf, size_t n) override {
    fs_.Check("read", path_);
    const std::string& bytes = node_->bytes;
    if (offset >= bytes.size()) return 0;
    size_t take = std::min(n, bytes.size() - static_cast<size_t>(offset));
    std::copy_n(bytes.data() + offset, take, buf);
    return take;
  }
  FileStat Stat() override { return fs_.Stat(path_); }

 private:
  MemoryFileSystem& fs_;
  std::shared_ptr<MemoryFileSystem::Node> node_;
  std::string path_;
  size_t pos_ = 0;
};

class MemoryOutput : public OutputFile {
 public:
  MemoryOutput(MemoryFileSystem& fs, std::shared_ptr<MemoryFileSystem::Node> node, std::string path,
               bool append)
      : fs_(fs), node_(std::move(node)), path_(std::move(path)), append_(append) {}
  void Write(std::string_view data) override {
    // Found anew for each write, so an append lands after whatever another handle has added since.
    if (append_) pos_ = node_->bytes.size();
    try {
      fs_.Check("write", path_);
    } catch (const RunError&) {
      // A disk that fills up in the middle of a write keeps what went before.
      if (fs_.tearWrites) Put(pos_, data.substr(0, data.size() / 2));
      // pos_ has not moved, so a retry writes over the torn half; in append mode it goes after it.
      // The half is rounded down: a failed write of 5 bytes leaves 2. CrashOutput::Write logs the
      // same half and must be changed along with this.
      throw;
    }
    Put(pos_, data);
    pos_ += data.size();
  }
  // In append mode the offset is ignored and the data goes to the end, as pwrite does on Linux
  // with O_APPEND. It is never torn, and pos_ stays where it was.
  void WriteAt(uint64_t offset, std::string_view data) override {
    fs_.Check("write", path_);
    Put(append_ ? node_->bytes.size() : offset, data);
  }
  void Truncate(uint64_t length) override {
    fs_.Check("truncate", path_);
    // Cuts the file or grows it with zeros, as ftruncate does. pos_ is not moved, so a later Write
    // may start beyond the new end.
    node_->bytes.resize(static_cast<size_t>(length));
    fs_.Touch(*node_);
    fs_.journal.push_back("truncate " + path_);
  }
  // There is nothing to flush; the call exists for the hook. What a sync makes durable is modelled
  // by CrashFileSystem.
  void Sync() override { fs_.Check("sync", path_); }
  FileStat Stat() override { return fs_.Stat(path_); }
  void CopyFrom(InputFile& from, uint64_t offset, uint64_t n) override {
    fs_.Check("copy", path_);
    // The whole range is read before the first byte is put, so a source that ends early leaves
    // this file unchanged, and a file can be copied into itself.
    std::string bytes(static_cast<size_t>(n), '\0');
    if (from.ReadAt(offset, bytes.data(), bytes.size()) != bytes.size())
      throw RunError("cannot copy into", path_, "the file copied from ended early");
    if (append_) pos_ = node_->bytes.size();
    Put(pos_, bytes);
    pos_ += n;
  }
  void SetModeAndOwner(const FileStat& like) override {
    fs_.Check("chmod", path_);
    node_->mode = like.mode;
    node_->uid = like.uid;
    node_->gid = like.gid;
  }

 private:
  // Write, WriteAt and CopyFrom all end here, which keeps Touch and the journal in step with the
  // bytes. A write past the end fills the gap with zeros: 2 bytes at 5 in a file of 3 make it 7
  // long, with zeros at 3 and 4.
  void Put(uint64_t offset, std::string_view data) {
    std::string& bytes = node_->bytes;
    if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<long>(offset));
    fs_.Touch(*node_);
    fs_.journal.push_back("write " + path_);
  }

  MemoryFileSystem& fs_;
  std::shared_ptr<MemoryFileSystem::Node> node_;
  std::string path_;
  bool append_;
  uint64_t pos_ = 0;
};

}  // namespace

// Holds a directory's entry in locked_ for as long as it lives. TryLockDirectory makes the entry
// and the destructor removes it, so the file system must outlive the lock.
class MemoryLock : public DirectoryLock {
 public:
  MemoryLock(MemoryFileSystem& fs, std::string dir) : fs_(fs), dir_(std::move(dir)) {}
  ~MemoryLock() override { fs_.locked_.erase(dir_); }

 private:
  MemoryFileSystem& fs_;
  std::string dir_;
};

MemoryFileSystem::MemoryFileSystem() {
  // Relative paths have "." as their topmost parent, so it must exist before anything can be
  // created.
  dirs_.insert(".");
}

// Adds the missing parents as well: "a/b" enters "a/b" and "a" in the loop, then "." after it. An
// absolute path ends at "/" instead.
void MemoryFileSystem::AddDirectory(const std::string& path) {
  std::string p = path;
  while (p != "." && p != "/" && !p.empty()) {
    dirs_.insert(p);
    p = posix::DirName(p);
  }
  dirs_.insert(p.empty() ? "." : p);
}

void MemoryFileSystem::AddFile(const std::string& path, std::string bytes) {
  AddDirectory(posix::DirName(path));
  // A fresh node even when the path exists: the file gets a new inode, and handles opened before
  // keep the old bytes. OpenWrite, by contrast, reuses the node.
  auto node = std::make_shared<Node>();
  node->bytes = std::move(bytes);
  node->inode = nextInode_++;
  Touch(*node);
  files_[path] = std::move(node);
}

// The file can be opened by its path at once; only FindCaseBlind passes it over, until a search
// asks for Freshness::Now.
void MemoryFileSystem::AddFileUnseen(const std::string& path, std::string bytes) {
  AddFile(path, std::move(bytes));
  unseen_.insert(path);
}

std::optional<DirEntry> MemoryFileSystem::FindCaseBlind(const std::string& dir,
                                                        const std::string& name,
                                                        Freshness freshness) {
  // Forgets all the hidden names, not just those in dir, and for later searches too, whatever
  // freshness they ask for.
  if (freshness == Freshness::Now) unseen_.clear();
  if (unseen_.empty()) return FileSystem::FindCaseBlind(dir, name, freshness);
  std::vector<std::string> seen;
  // The joined path must be spelled as it was given to AddFileUnseen, or the entry is not
  // recognised as hidden.
  for (std::string& entry : List(dir))
    if (unseen_.count(JoinPath(dir, entry)) == 0) seen.push_back(std::move(entry));
  std::optional<std::string> best = BestSpelling(seen, name);
  if (!best) return std::nullopt;
  return DirEntry{*best, Kind(JoinPath(dir, *best))};
}

void MemoryFileSystem::AddLink(const std::string& path) {
  AddDirectory(posix::DirName(path));
  links_.insert(path);
}

// The reason becomes the error text when something tries to open the path.
void MemoryFileSystem::AddSpecial(const std::string& path, std::string reason) {
  AddDirectory(posix::DirName(path));
  specials_[path] = std::move(reason);
}

void MemoryFileSystem::SetMode(const std::string& path, uint32_t mode, uint32_t uid, uint32_t gid) {
  // Throws std::out_of_range unless the path is a file. Mode and owner belong to the node, so its
  // other names change with it.
  Node& node = *files_.at(path);
  node.mode = mode;
  node.uid = uid;
  node.gid = gid;
}

void MemoryFileSystem::SetWriter(const std::string& path, bool writing) {
  files_.at(path)->writer = writing;
}

// Copies the bytes, so later writes do not alter a snapshot. A file with two names appears under
// both; directories, links and special files do not appear.
std::map<std::string, std::string> MemoryFileSystem::Snapshot() const {
  std::map<std::string, std::string> all;
  for (const auto& [path, node] : files_) all[path] = node->bytes;
  return all;
}

// Callers run this before they change anything, so a hook that throws leaves the tree as it was.
// The exception is a torn write, which Write carries out when it catches the error.
void MemoryFileSystem::Check(const std::string& op, const std::string& path) {
  if (hook) hook(op, path);
}

void MemoryFileSystem::RequireParent(const std::string& path) {
  if (!dirs_.count(posix::DirName(path)))
    throw RunError("cannot create", path, "No such file or directory");
}

// Does not call Check, so the hook neither sees nor fails it, and other methods can use it without
// adding operations that a test would count.
FileKind MemoryFileSystem::Kind(const std::string& path) {
  std::string p = Normal(path);
  if (files_.count(p)) return FileKind::Regular;
  if (dirs_.count(p)) return FileKind::Directory;
  if (links_.count(p)) return FileKind::Link;
  if (specials_.count(p)) return FileKind::Other;
  return FileKind::Missing;
}

FileStat MemoryFileSystem::StatOf(const Node& node) const {
  FileStat s;
  s.kind = FileKind::Regular;
  s.size = node.bytes.size();
  s.mtimeNs = node.mtimeNs;
  s.ctimeNs = node.mtimeNs;
  s.device = device;
  s.inode = node.inode;
  s.mode = node.mode;
  s.uid = node.uid;
  s.gid = node.gid;
  long links = 0;
  // Links are not counted anywhere else: a node has as many as there are paths pointing to it.
  // OpenWrite refuses a file on the strength of this count.
  for (const auto& [path, other] : files_) links += other.get() == &node;
  s.links = static_cast<uint64_t>(links);
  return s;
}

FileStat MemoryFileSystem::Stat(const std::string& path) {
  Check("stat", path);
  std::string p = Normal(path);
  auto it = files_.find(p);
  // A missing path is no error: it falls through to a stat whose kind is Missing.
  if (it != files_.end()) return StatOf(*it->second);
  FileStat s;
  s.kind = Kind(p);
  s.device = device;
  // Directories and links get numbers of their own, apart from the files' small ones.
  if (s.kind != FileKind::Missing) s.inode = std::hash<std::string>{}(p) | (uint64_t{1} << 63);
  return s;
}

std::vector<std::string> MemoryFileSystem::List(const std::string& dir) {
  // A directory that cannot be read lists as empty, as the real one does.
  try {
    Check("list", dir);
  } catch (const RunError&) {
    return {};
  }
  std::string d = Normal(dir);
  std::vector<std::string> names;
  auto consider = [&](const std::string& path) {
    // Takes direct children only: "a/b/c" is listed in "a/b" but not in "a". The first test keeps
    // a root, which is its own parent, out of its own listing.
    if (path != d && posix::DirName(path) == d) {
      size_t slash = path.rfind('/');
      names.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
    }
  };
  for (const auto& [path, node] : files_) consider(path);
  for (const std::string& path : dirs_) consider(path);
  for (const std::string& path : links_) consider(path);
  for (const auto& [path, reason] : specials_) consider(path);
  return names;
}

// Lets a missing path pass, so callers that need the file to exist must check that themselves. The
// action opens the error text.
void MemoryFileSystem::RequireOpenable(const std::string& action, const std::string& path) {
  if (auto it = specials_.find(path); it != specials_.end())
    throw RunError(action, path, it->second);
  if (dirs_.count(path)) throw RunError(action, path, "it is a directory");
  if (links_.count(path)) throw RunError(action, path, "it is a symbolic link");
}

std::unique_ptr<InputFile> MemoryFileSystem::OpenRead(const std::string& path) {
  Check("open", path);
  RequireOpenable("cannot open", path);
  if (!files_.count(path)) throw RunError("cannot open", path, "No such file or directory");
  return std::make_unique<MemoryInput>(*this, files_[path], path);
}

std::unique_ptr<OutputFile> MemoryFileSystem::OpenWrite(const std::string& path, WriteMode mode) {
  Check("open", path);
  // Any kind of entry counts as existing here, a directory or a symbolic link as well as a file.
  if (mode == WriteMode::CreateNew && Kind(path) != FileKind::Missing)
    throw RunError("cannot open for writing", path, "File exists");
  RequireOpenable("cannot open for writing", path);
  if (mode == WriteMode::Existing && !files_.count(path))
    throw RunError("cannot open for writing", path, "No such file or directory");
  RequireParent(path);
  // Comes before the truncation below, so a refused file keeps its bytes. After Link("a", "b"),
  // opening either name for writing throws with "it has 2 names".
  if (auto it = files_.find(path); it != files_.end()) {
    uint64_t names = StatOf(*it->second).links;
    if (names > 1)
      throw RunError("cannot open for writing", path,
                     "it has " + std::to_string(names) +
                         " names: writing it would change it under the others too");
  }
  // Indexing inserts an empty pointer for a new path, so every refusal has to come before this
  // line; a throw after it would leave a path without a node.
  std::shared_ptr<Node>& node = files_[path];
  if (!node) {
    node = std::make_shared<Node>();
    node->inode = nextInode_++;
    Touch(*node);
    journal.push_back("create " + path);
  }
  // A file that is already empty is neither touched nor journaled. CrashFileSystem::Wrap logs its
  // truncate under the same condition.
  if (mode == WriteMode::Truncate && !node->bytes.empty()) {
    node->bytes.clear();
    Touch(*node);
    journal.push_back("truncate " + path);
  }
  return std::make_unique<MemoryOutput>(*this, node, path, mode == WriteMode::Append);
}

uint64_t MemoryFileSystem::Length(const std::string& path) {
  Check("length", path);
  if (!files_.count(path)) throw RunError("cannot stat", path, "No such file or directory");
  return files_[path]->bytes.size();
}

std::string MemoryFileSystem::ReadAt(const std::string& path, uint64_t offset, size_t n) {
  Check("read", path);
  RequireOpenable("cannot open", path);
  if (!files_.count(path)) throw RunError("cannot open", path, "No such file or directory");
  const std::string& bytes = files_[path]->bytes;
  // substr throws when the offset is beyond the end, so that case is answered here; a count that
  // runs past the end it clips itself.
  if (offset >= bytes.size()) return "";
  return bytes.substr(static_cast<size_t>(offset), n);
}

void MemoryFileSystem::Rename(const std::string& from, const std::string& to, bool replace) {
  Check("rename", from);
  if (!files_.count(from)) throw RunError("cannot rename " + from + " to", to, "No such file");
  if (!replace && Kind(to) != FileKind::Missing)
    throw RunError("cannot rename " + from + " to", to, "File exists");
  // A directory is refused even when replace is set.
  if (dirs_.count(to)) throw RunError("cannot rename " + from + " to", to, "Is a directory");
  RequireParent(to);
  std::shared_ptr<Node> node = files_[from];
  // Erased before the new name is set, so that renaming a file to itself keeps it; the other way
  // round would delete it. A replaced node lives on while a handle or another name holds it.
  files_.erase(from);
  files_[to] = std::move(node);
  journal.push_back("rename " + from + " " + to);
}

bool MemoryFileSystem::Link(const std::string& from, const std::string& to) {
  Check("link", from);
  // Lack of support is reported as false, not thrown, and comes before the checks on either path.
  if (!linksSupported) return false;
  if (!files_.count(from)) throw RunError("cannot link " + from + " to", to, "No such file");
  if (Kind(to) != FileKind::Missing)
    throw RunError("cannot link " + from + " to", to, "File exists");
  RequireParent(to);
  // Shares the node instead of copying it, so bytes, mode and inode are the same under both names.
  files_[to] = files_[from];
  journal.push_back("link " + from + " " + to);
  return true;
}

void MemoryFileSystem::Remove(const std::string& path) {
  Check("remove", path);
  if (specials_.erase(path) != 0) {
    journal.push_back("remove " + path);
    return;
  }
  if (!files_.count(path)) throw RunError("cannot delete", path, "No such file or directory");
  // Drops only this name; the bytes stay for other names and for open handles.
  files_.erase(path);
  journal.push_back("remove " + path);
}

void MemoryFileSystem::MakeDirectory(const std::string& path, unsigned) {
  Check("mkdir", path);
  std::string p = Normal(path);
  // Makes one level only: unlike AddDirectory, it throws when the parent is missing.
  RequireParent(p);
  if (files_.count(p) || dirs_.count(p) || links_.count(p))
    throw RunError("cannot create the directory", p, "File exists");
  dirs_.insert(p);
  journal.push_back("mkdir " + p);
}

void MemoryFileSystem::SyncDirectory(const std::string& dir) {
  Check("sync", dir);
}

// As the real one: each file opened (no special file, no missing one) and flushed, then each
// directory.
void MemoryFileSystem::SyncTogether(const std::vector<std::string>& files,
                                    const std::vector<std::string>& directories) {
  // Raises "open" and "sync" for each file, so a hook can fail either step. The first failure ends
  // the call, and later files and the directories are not reached.
  for (const std::string& file : files) {
    Check("open", file);
    RequireOpenable("cannot flush", file);
    if (!files_.count(file)) throw RunError("cannot flush", file, "No such file or directory");
    Check("sync", file);
  }
  for (const std::string& dir : directories) SyncDirectory(dir);
}

std::unique_ptr<DirectoryLock> MemoryFileSystem::TryLockDirectory(const std::string& dir,
                                                                  std::string& holder) {
  Check("lock", dir);
  std::string d = Normal(dir);
  if (!dirs_.count(d)) throw RunError("cannot open the directory", d, "No such file or directory");
  // Refused both for a directory the test marks as held elsewhere and for one already locked
  // through this object. Refusal is a null result with holder filled in; only a missing directory
  // throws.
  if (lockedByOthers.count(d) || locked_.count(d)) {
    holder = "process 4242";
    return nullptr;
  }
  locked_.insert(d);
  return std::make_unique<MemoryLock>(*this, d);
}

WriterCheck MemoryFileSystem::CheckWriters(const std::string& path) {
  Check("writers", path);
  RequireOpenable("cannot open", path);
  if (!files_.count(path)) throw RunError("cannot open", path, "No such file or directory");
  // Without lease support the answer is Unknown even if SetWriter marked the file.
  if (!leasesSupported) return WriterCheck::Unknown;
  return files_[path]->writer ? WriterCheck::HasWriter : WriterCheck::NoWriter;
}

CommandOutcome RecordingCommands::Run(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds limit, size_t maxOutput,
                                      const std::function<bool()>& abandon,
                                      const std::string& directory) {
  (void)abandon;
  (void)directory;
  // Recorded before anything can fail, so a command that cannot be started is among the calls too.
  // The limit is only recorded, not enforced.
  calls.push_back({argv, limit});
  if (auto it = unstartable.find(argv.at(0)); it != unstartable.end())
    throw RunError("cannot run", argv[0], it->second);
  // Runs before the answer is made, so what it changes can already show in that answer.
  if (whileRunning) whileRunning();
  CommandOutcome outcome = answer ? answer(argv) : CommandOutcome{};
  // Cuts the output to the caller's limit, whatever length the test's answer has.
  if (outcome.output.size() > maxOutput) outcome.output.resize(maxOutput);
  return outcome;
}

// The callbacks capture this, so they are valid only while the board stays where it was built.
// They look variables up at the time of the call, so a test can still change env after
// construction.
FakeBoard::FakeBoard()
    : fs(
          host, [this](const std::string& name) { return Env(name); },
          [this](const std::string& line) { warnings.push_back(line); }),
      platform{fs,
               clock,
               stop,
               archives,
               views,
               commands,
               [this](const std::string& name) { return Env(name); }} {}

// A variable set to an empty string is returned as such, distinct from one that is not set.
std::optional<std::string> FakeBoard::Env(const std::string& name) const {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

}  // namespace kovra::testing
