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

// Walks the components below the base, each found case-blind. Once one is missing (or is no
// directory) nothing below it can exist, so the rest is taken as written without asking.
DosFs::Mapped DosFs::Map(std::string_view dosPath, Freshness freshness) {
  static const std::string kSlash = "/";
  static const std::string kHere;
  Mapped m;
  m.base = &kHere;
  m.kind = FileKind::Directory;
  if (dosPath.size() >= 2 && dosPath[1] == ':' && IsDriveLetter(dosPath[0])) {
    const std::string* root = DriveRoot(dosPath[0]);
    if (root == nullptr)
      throw RunError("cannot use", std::string(dosPath),
                     std::string("drive ") + dosPath[0] + ": is not mapped");
    m.base = root;
    m.path = *root;
    m.kind = std::nullopt;  // the operator's mapping: a link is followed there
    dosPath.remove_prefix(2);
  } else if (!dosPath.empty() && IsSeparator(dosPath[0])) {
    m.base = &kSlash;
    m.path = kSlash;
    AddRootOnce(kSlash);
  } else {
    AddRootOnce(kHere);
  }
  // Where ".." goes back to: the components walked so far, never above the base (as on DOS,
  // C:\..\X is C:\X).
  // (Each as the length of `m.path` there and its kind: the path only grows from the base.)
  std::vector<std::pair<size_t, std::optional<FileKind>>>& walked = walked_;
  walked.clear();
  m.path.reserve(m.path.size() + dosPath.size() + 1);
  std::string part;
  for (std::string_view rest = dosPath, view; !(view = NextComponent(rest)).empty();) {
    part.assign(view);
    if (part == ".") continue;
    if (part == "..") {
      if (!walked.empty()) {
        walked.pop_back();
        m.path.resize(walked.empty() ? m.base->size() : walked.back().first);
        m.kind = walked.empty()
                     ? (m.base->empty() || *m.base == "/" ? std::optional(FileKind::Directory)
                                                          : std::nullopt)
                     : walked.back().second;
      }
      continue;
    }
    bool known = !m.kind || *m.kind == FileKind::Directory;
    std::optional<DirEntry> entry;
    if (known) {
      entry = fs_.FindCaseBlind(m.path, part, freshness);
      freshness = Freshness::SameWalk;  // one look at the changes per path
    }
    // As JoinPath would, but in place.
    if (!m.path.empty() && m.path.back() != '/') m.path += '/';
    m.path += entry ? entry->name : part;
    m.kind = entry ? entry->kind : FileKind::Missing;
    walked.emplace_back(m.path.size(), m.kind);
    if (m.kind == FileKind::Link) {
      m.link = m.path;
      break;
    }
  }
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
