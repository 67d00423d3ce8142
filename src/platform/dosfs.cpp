#include "platform/dosfs.h"

#include <vector>

#include "platform/runerror.h"

namespace kovra {

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '/' || c == ':' || c < 32 || c == 127) return false;
  }
  return true;
}

namespace {

constexpr const char* kLinkReason = "it is a symbolic link";

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// The next component of `rest` (empty at its end), which loses it and its separators.
std::string_view NextComponent(std::string_view& rest) {
  while (!rest.empty() && IsSeparator(rest.front())) rest.remove_prefix(1);
  size_t end = 0;
  while (end < rest.size() && !IsSeparator(rest[end])) ++end;
  std::string_view part = rest.substr(0, end);
  rest.remove_prefix(end);
  return part;
}

bool IsDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A drive root as the index keys directories: no doubled or trailing slash.
std::string NormalRoot(std::string_view root) {
  std::string out;
  for (char c : root)
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Runs a host operation for `dosPath`, so that its failure names the DOS path too.
template <typename Op>
auto NamingDosPath(std::string_view dosPath, Op&& op) -> decltype(op()) {
  try {
    return op();
  } catch (const RunError& e) {
    throw e.WithDosPath(dosPath);
  }
}

}  // namespace

DosFs::DosFs(FileSystem& fs, EnvLookup env, std::function<void(const std::string&)> warn)
    : fs_(fs), env_(std::move(env)), warn_(std::move(warn)) {}

std::optional<std::string> DosFs::MapDrive(char letter) {
  std::string drive = std::string(1, letter) + ":";
  std::string var = std::string("KOVRA_DRIVE_") + letter;
  std::optional<std::string> value = env_(var);
  if (!value || value->empty()) {
    warn_("drive " + drive + " is not mapped; set " + var + " to the directory that stands for it");
    return std::nullopt;
  }
  std::string root = NormalRoot(*value);
  fs_.AddRoot(root);
  try {
    if (fs_.StatFollowingLinks(root).kind != FileKind::Directory)
      warn_("drive " + drive + " is mapped to " + root + ", which is not a directory");
  } catch (const RunError& e) {
    warn_("drive " + drive + " is mapped to " + root + ", which cannot be used: " + e.reason());
  }
  return root;
}

const std::string* DosFs::DriveRoot(char letter) {
  char upper = UpperAscii(std::string(1, letter))[0];
  auto [it, fresh] = roots_.try_emplace(upper);
  if (fresh) it->second = MapDrive(upper);
  return it->second ? &*it->second : nullptr;
}

// The base of the DOS path `whole` (a drive root, "/" or the current directory), which `rest`,
// its beginning, loses.
DosFs::Mapped DosFs::Start(std::string_view whole, std::string_view& rest) {
  static const std::string kSlash = "/";
  static const std::string kHere;
  Mapped m;
  m.base = &kHere;
  m.kind = FileKind::Directory;
  if (rest.size() >= 2 && rest[1] == ':' && IsDriveLetter(rest[0])) {
    const std::string* root = DriveRoot(rest[0]);
    if (root == nullptr)
      throw RunError("cannot use", std::string(whole),
                     std::string("drive ") + rest[0] + ": is not mapped");
    m.base = root;
    m.path = *root;
    m.kind = std::nullopt;  // the operator's mapping: a link is followed there
    rest.remove_prefix(2);
  } else if (!rest.empty() && IsSeparator(rest[0])) {
    m.base = &kSlash;
    m.path = kSlash;
    AddRootOnce(kSlash);
  } else {
    AddRootOnce(kHere);
  }
  walked_.clear();
  return m;
}

// One component of the walk, found case-blind. Once one is missing (or is no directory) nothing
// below it can exist, so the rest is taken as written without asking. False once the walk has
// met a symbolic link and must stop. `kept` stays true only while every component was an
// indexed directory in the very spelling asked for, with no "." or "..".
bool DosFs::Step(Mapped& m, std::string_view part, Freshness& freshness, bool& kept) {
  if (part == ".") {
    kept = false;
    return true;
  }
  if (part == "..") {
    kept = false;
    // Where ".." goes back to: the components walked so far, never above the base (as on DOS,
    // C:\..\X is C:\X), each as the length of `m.path` there and its kind.
    if (!walked_.empty()) {
      walked_.pop_back();
      m.path.resize(walked_.empty() ? m.base->size() : walked_.back().first);
      m.kind = walked_.empty()
                   ? (m.base->empty() || *m.base == "/" ? std::optional(FileKind::Directory)
                                                        : std::nullopt)
                   : walked_.back().second;
    }
    return true;
  }
  bool known = !m.kind || *m.kind == FileKind::Directory;
  std::optional<DirEntry> entry;
  if (known) {
    part_.assign(part);
    entry = fs_.FindCaseBlind(m.path, part_, freshness);
    freshness = Freshness::SameWalk;  // one look at the changes per path
  }
  kept =
      kept && entry && entry->indexed && entry->kind == FileKind::Directory && entry->name == part;
  // As JoinPath would, but in place.
  if (!m.path.empty() && m.path.back() != '/') m.path += '/';
  m.path += entry ? std::string_view(entry->name) : part;
  m.kind = entry ? entry->kind : FileKind::Missing;
  walked_.emplace_back(m.path.size(), m.kind);
  if (m.kind == FileKind::Link) {
    m.link = m.path;
    return false;
  }
  return true;
}

// Walks the components below the base. The directory a path lies in is kept from one walk to
// the next while the host's stamp says that what the walk found still stands (see
// DirectoriesStamp): the paths of one area share it, and only the last component is looked up.
DosFs::Mapped DosFs::Map(std::string_view dosPath, Freshness freshness) {
  size_t cut = dosPath.size();
  while (cut > 0 && !IsSeparator(dosPath[cut - 1])) --cut;
  cut = cut == 0 ? std::string_view::npos : cut - 1;
  const std::string_view last =
      cut == std::string_view::npos ? std::string_view() : dosPath.substr(cut + 1);
  std::optional<uint64_t> stamp;
  if (cut != std::string_view::npos && last != "." && last != ".." &&
      (stamp = fs_.DirectoriesStamp(freshness))) {
    freshness = Freshness::SameWalk;  // the stamp has read the changes
    const std::string_view prefix = dosPath.substr(0, cut + 1);
    auto it = kept_.find(prefix);
    if (it == kept_.end() || it->second.stamp != *stamp) {
      std::string_view rest = prefix;
      Mapped dir = Start(dosPath, rest);
      bool kept = true, walking = true;
      for (std::string_view view; walking && !(view = NextComponent(rest)).empty();)
        walking = Step(dir, view, freshness, kept);
      // What the walk found is as of the stamp read before it, unless it read changes itself.
      if (!kept || !walking || fs_.DirectoriesStamp(Freshness::SameWalk) != stamp) {
        if (it != kept_.end()) kept_.erase(it);
        return MapFrom(std::move(dir), walking ? last : std::string_view(), freshness);
      }
      if (kept_.size() >= kMaxKept) kept_.clear();
      it = kept_.insert_or_assign(std::string(prefix), KeptDirectory{dir, *stamp}).first;
    }
    walked_.clear();
    const Mapped& dir = it->second.dir;
    Mapped m;
    m.base = dir.base;
    m.kind = dir.kind;
    m.path.reserve(dir.path.size() + 1 + last.size());
    m.path = dir.path;
    return MapFrom(std::move(m), last, freshness);
  }
  std::string_view rest = dosPath;
  Mapped m = Start(dosPath, rest);
  m.path.reserve(m.path.size() + dosPath.size() + 1);
  bool kept = false;
  for (std::string_view view; !(view = NextComponent(rest)).empty();)
    if (!Step(m, view, freshness, kept)) break;
  if (m.path.empty()) m.path = ".";
  return m;
}

// The walk of `m` finished with the component `last` (none when empty).
DosFs::Mapped DosFs::MapFrom(Mapped m, std::string_view last, Freshness freshness) {
  bool kept = false;
  if (!last.empty()) Step(m, last, freshness, kept);
  if (m.path.empty()) m.path = ".";
  return m;
}

DosFs::Mapped DosFs::MapUsable(std::string_view dosPath, Freshness freshness) {
  Mapped m = Map(dosPath, freshness);
  if (!m.link.empty()) throw RunError("cannot use", m.link, kLinkReason);
  return m;
}

FileKind DosFs::KindOf(const Mapped& mapped) {
  if (mapped.kind) return *mapped.kind;
  return fs_.StatFollowingLinks(mapped.path).kind;
}

std::string DosFs::Resolve(std::string_view dosPath, Freshness freshness) {
  return NamingDosPath(dosPath, [&] { return MapUsable(dosPath, freshness).path; });
}

DosFs::Resolved DosFs::ResolveWithKind(std::string_view dosPath, Freshness freshness) {
  return NamingDosPath(dosPath, [&] {
    Mapped m = MapUsable(dosPath, freshness);
    FileKind kind = KindOf(m);
    return Resolved{std::move(m.path), kind};
  });
}

bool DosFs::IsHostRoot(const std::string& path) {
  if (path == "/") return true;
  FileStat dir = fs_.StatFollowingLinks(path);
  return dir.kind == FileKind::Directory && dir.SameFile(fs_.StatFollowingLinks("/"));
}

std::optional<std::string> DosFs::RefusedDirectory(std::string_view dosDir) {
  try {
    Mapped m = Map(dosDir);
    if (!m.link.empty())
      return RunError("cannot use", m.link, kLinkReason).WithDosPath(dosDir).what();
    if (IsHostRoot(m.path))
      return RunError("cannot use", m.path, "it is the host's root directory")
          .WithDosPath(dosDir)
          .what();
  } catch (const RunError&) {
    // An unmapped drive has had its warning; any other failure is the run's to report.
  }
  return std::nullopt;
}

bool DosFs::Exists(std::string_view dosPath) {
  try {
    return ResolveWithKind(dosPath).kind == FileKind::Regular;
  } catch (const RunError&) {
    return false;
  }
}

bool DosFs::IsDirectory(std::string_view dosPath) {
  try {
    return ResolveWithKind(dosPath).kind == FileKind::Directory;
  } catch (const RunError&) {
    return false;
  }
}

std::unique_ptr<InputFile> DosFs::OpenRead(std::string_view dosPath) {
  return NamingDosPath(dosPath, [&] {
    Mapped m = MapUsable(dosPath);
    if (KindOf(m) == FileKind::Directory) throw RunError("cannot open", m.path, "Is a directory");
    return fs_.OpenReadBeneath(*m.base, m.path);
  });
}

std::unique_ptr<OutputFile> DosFs::OpenWrite(std::string_view dosPath, WriteMode mode) {
  return NamingDosPath(dosPath, [&] {
    Mapped m = MapUsable(dosPath);
    return fs_.OpenWriteBeneath(*m.base, m.path, mode);
  });
}

uint64_t DosFs::Length(std::string_view dosPath) {
  return NamingDosPath(dosPath, [&] { return fs_.Length(MapUsable(dosPath).path); });
}

void DosFs::AddRootOnce(const std::string& base) {
  if (base.empty() ? cwdRooted_ : slashRooted_) return;
  (base.empty() ? cwdRooted_ : slashRooted_) = true;
  fs_.AddRoot(base);
}

void DosFs::RenameHost(std::string_view from, std::string_view to, bool replace) {
  std::string hostFrom = Resolve(from);
  std::string hostTo = Resolve(to);
  try {
    fs_.Rename(hostFrom, hostTo, replace);
  } catch (const RunError& e) {
    if (e.path() != hostTo) throw e.WithDosPath(from);
    throw RunError("cannot rename " + std::string(from) + " to", hostTo, e.reason())
        .WithDosPath(to);
  }
}

void DosFs::Rename(std::string_view from, std::string_view to) {
  RenameHost(from, to, false);
}

void DosFs::RenameOver(std::string_view from, std::string_view to) {
  RenameHost(from, to, true);
}

void DosFs::Remove(std::string_view dosPath) {
  NamingDosPath(dosPath, [&] { fs_.Remove(MapUsable(dosPath).path); });
}

}  // namespace kovra
