#include "support/fakes.h"

#include <algorithm>

#include "platform/runerror.h"

namespace kovra::testing {

namespace {

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Normal(const std::string& path) {
  return path.empty() ? "." : path;
}

class MemoryInput : public InputFile {
 public:
  explicit MemoryInput(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t Read(char* buf, size_t n) override {
    size_t take = std::min(n, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

class MemoryOutput : public OutputFile {
 public:
  MemoryOutput(MemoryFileSystem& fs, std::string& bytes, std::string path)
      : fs_(fs), bytes_(bytes), path_(std::move(path)) {}
  void Write(std::string_view data) override {
    if (fs_.hook) fs_.hook("write", path_);
    bytes_.append(data);
  }
  void WriteAt(uint64_t offset, std::string_view data) override {
    if (fs_.hook) fs_.hook("write", path_);
    if (bytes_.size() < offset + data.size()) bytes_.resize(offset + data.size());
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<long>(offset));
  }
  void Sync() override {}

 private:
  MemoryFileSystem& fs_;
  std::string& bytes_;
  std::string path_;
};

}  // namespace

MemoryFileSystem::MemoryFileSystem() {
  dirs_.insert(".");
}

void MemoryFileSystem::AddDirectory(const std::string& path) {
  std::string p = path;
  while (p != "." && p != "/" && !p.empty()) {
    dirs_.insert(p);
    p = Parent(p);
  }
  dirs_.insert(p.empty() ? "." : p);
}

void MemoryFileSystem::AddFile(const std::string& path, std::string bytes) {
  AddDirectory(Parent(path));
  files_[path] = std::move(bytes);
}

void MemoryFileSystem::AddLink(const std::string& path) {
  AddDirectory(Parent(path));
  links_.insert(path);
}

void MemoryFileSystem::Check(const std::string& op, const std::string& path) {
  if (hook) hook(op, path);
}

void MemoryFileSystem::RequireParent(const std::string& path) {
  if (!dirs_.count(Parent(path))) throw RunError("no directory for " + path);
}

FileKind MemoryFileSystem::Kind(const std::string& path) {
  std::string p = Normal(path);
  if (files_.count(p)) return FileKind::Regular;
  if (dirs_.count(p)) return FileKind::Directory;
  if (links_.count(p)) return FileKind::Other;
  return FileKind::Missing;
}

std::vector<std::string> MemoryFileSystem::List(const std::string& dir) {
  std::string d = Normal(dir);
  std::vector<std::string> names;
  auto consider = [&](const std::string& path) {
    if (path != d && Parent(path) == d) {
      size_t slash = path.rfind('/');
      names.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
    }
  };
  for (const auto& [path, bytes] : files_) consider(path);
  for (const std::string& path : dirs_) consider(path);
  for (const std::string& path : links_) consider(path);
  return names;
}

std::unique_ptr<InputFile> MemoryFileSystem::OpenRead(const std::string& path) {
  Check("open", path);
  if (!files_.count(path)) throw RunError("cannot open " + path + ": No such file");
  Check("read", path);
  return std::make_unique<MemoryInput>(files_[path]);
}

std::unique_ptr<OutputFile> MemoryFileSystem::OpenWrite(const std::string& path, WriteMode mode) {
  Check("open", path);
  if (dirs_.count(path) || links_.count(path))
    throw RunError("cannot open " + path + " for writing");
  RequireParent(path);
  if (mode == WriteMode::CreateNew && files_.count(path))
    throw RunError("cannot create " + path + ": exists");
  std::string& bytes = files_[path];
  if (mode == WriteMode::Truncate) bytes.clear();
  return std::make_unique<MemoryOutput>(*this, bytes, path);
}

uint64_t MemoryFileSystem::Length(const std::string& path) {
  Check("length", path);
  if (!files_.count(path)) throw RunError("cannot stat " + path);
  return files_[path].size();
}

std::string MemoryFileSystem::ReadAt(const std::string& path, uint64_t offset, size_t n) {
  Check("read", path);
  if (!files_.count(path)) throw RunError("cannot open " + path);
  const std::string& bytes = files_[path];
  if (offset >= bytes.size()) return "";
  return bytes.substr(static_cast<size_t>(offset), n);
}

void MemoryFileSystem::Rename(const std::string& from, const std::string& to, bool replace) {
  Check("rename", from);
  if (!files_.count(from)) throw RunError("cannot rename " + from + ": No such file");
  if (!replace && Kind(to) != FileKind::Missing)
    throw RunError("cannot rename to " + to + ": exists");
  RequireParent(to);
  std::string bytes = std::move(files_[from]);
  files_.erase(from);
  files_[to] = std::move(bytes);
  journal.push_back("rename " + from + " " + to);
}

bool MemoryFileSystem::Link(const std::string& from, const std::string& to) {
  Check("link", from);
  if (!linksSupported) return false;
  if (!files_.count(from)) throw RunError("cannot link " + from);
  if (Kind(to) != FileKind::Missing) throw RunError("cannot link to " + to + ": exists");
  RequireParent(to);
  files_[to] = files_[from];
  journal.push_back("link " + from + " " + to);
  return true;
}

void MemoryFileSystem::Remove(const std::string& path) {
  Check("remove", path);
  if (!files_.count(path)) throw RunError("cannot delete " + path + ": No such file");
  files_.erase(path);
  journal.push_back("remove " + path);
}

FakeBoard::FakeBoard()
    : fs(
          host,
          [this](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
          },
          [this](const std::string& line) { warnings.push_back(line); }),
      platform{fs, console, clock, stop, archives, screen} {}

}  // namespace kovra::testing
