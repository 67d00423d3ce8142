#include "platform/dosfs.h"

#include <vector>

#include "platform/runerror.h"

namespace kovra {

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '\\' || c == '/' || c == ':' || c < 32 || c == 127) return false;
  return true;
}

namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (IsSeparator(c)) {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool IsDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

DosFs::DosFs(FileSystem& fs, EnvLookup env, std::function<void(const std::string&)> warn)
    : fs_(fs), env_(std::move(env)), warn_(std::move(warn)) {}

std::optional<std::string> DosFs::DriveRoot(char letter) {
  char upper = UpperAscii(std::string(1, letter))[0];
  std::string var = std::string("KOVRA_DRIVE_") + upper;
  std::optional<std::string> root = env_(var);
  if (root && !root->empty()) return root;
  if (warnedDrives_.insert(upper).second)
    warn_(std::string("kovra: drive ") + upper + ": is not mapped; set " + var +
          " to the directory that stands for it");
  return std::nullopt;
}

std::string DosFs::FindComponent(const std::string& dir, const std::string& name) {
  if (name == "." || name == "..") return Join(dir, name);
  std::optional<DirEntry> entry = fs_.FindCaseBlind(dir, name);
  return Join(dir, entry ? entry->name : name);
}

std::string DosFs::Resolve(std::string_view dosPath) {
  std::string base;
  if (dosPath.size() >= 2 && dosPath[1] == ':' && IsDriveLetter(dosPath[0])) {
    std::optional<std::string> root = DriveRoot(dosPath[0]);
    if (!root)
      throw RunError(std::string("drive ") + dosPath[0] + ": is not mapped (path " +
                     std::string(dosPath) + ")");
    base = *root;
    dosPath.remove_prefix(2);
  } else if (!dosPath.empty() && IsSeparator(dosPath[0])) {
    base = "/";
  }
  std::string path = base;
  for (const std::string& part : Components(dosPath)) path = FindComponent(path, part);
  return path.empty() ? std::string(".") : path;
}

bool DosFs::Exists(std::string_view dosPath) {
  try {
    return fs_.Kind(Resolve(dosPath)) == FileKind::Regular;
  } catch (const RunError&) {
    return false;
  }
}

bool DosFs::IsDirectory(std::string_view dosPath) {
  try {
    return fs_.Kind(Resolve(dosPath)) == FileKind::Directory;
  } catch (const RunError&) {
    return false;
  }
}

std::unique_ptr<InputFile> DosFs::OpenRead(std::string_view dosPath) {
  std::string host = Resolve(dosPath);
  if (fs_.Kind(host) == FileKind::Directory)
    throw RunError("cannot open " + host + ": is a directory");
  return fs_.OpenRead(host);
}

std::unique_ptr<OutputFile> DosFs::OpenWrite(std::string_view dosPath, WriteMode mode) {
  return fs_.OpenWrite(Resolve(dosPath), mode);
}

uint64_t DosFs::Length(std::string_view dosPath) {
  return fs_.Length(Resolve(dosPath));
}

void DosFs::Rename(std::string_view from, std::string_view to) {
  fs_.Rename(Resolve(from), Resolve(to), false);
}

void DosFs::RenameOver(std::string_view from, std::string_view to) {
  fs_.Rename(Resolve(from), Resolve(to), true);
}

void DosFs::Remove(std::string_view dosPath) {
  fs_.Remove(Resolve(dosPath));
}

}  // namespace kovra
