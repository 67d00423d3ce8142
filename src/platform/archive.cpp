#include "platform/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/archive_arj.h"
#include "platform/archive_common.h"
#include "platform/archive_external.h"
#include "platform/archive_lha.h"
#include "platform/archive_pak.h"
#include "platform/archive_zip.h"
#include "platform/runerror.h"

namespace kovra {
namespace archive_internal {

namespace {

constexpr size_t kChunk = size_t{64} * 1024;

std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xA001u ^ (c >> 1) : c >> 1;
    table[i] = static_cast<uint16_t>(c);
  }
  return table;
}

const std::array<uint32_t, 256> kCrc32Table = MakeCrc32Table();
const std::array<uint16_t, 256> kCrc16Table = MakeCrc16Table();

// pread until `n` bytes or the end of the file; returns how many were read.
size_t PreadFully(int fd, char* buf, size_t n, uint64_t offset, const std::string& what) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      FailErrno(what + ": cannot read", errno);
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

std::string UniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%ld-%u-%llx", static_cast<long>(getpid()), counter++,
                static_cast<unsigned long long>(ticks) & 0xFFFFFFull);
  return buf;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

int UniqueFd::Release() {
  return std::exchange(fd_, -1);
}

void Fail(const std::string& message) {
  throw RunError(message);
}

void FailErrno(const std::string& what, int errnum) {
  ThrowSystemError(what, errnum);
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct stat RequireRegularFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) FailErrno(path + ": cannot open", errno);
  if (S_ISLNK(st.st_mode))
    Fail(path + ": is a symbolic link; archives are not followed through one");
  if (!S_ISREG(st.st_mode)) Fail(path + ": not a regular file");
  return st;
}

void RequireMissing(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) Fail(path + ": already exists");
  if (errno != ENOENT) FailErrno(path + ": cannot create", errno);
}

ArchiveReader::ArchiveReader(const std::string& path, std::string kindName)
    : path_(path), kindName_(std::move(kindName)) {
  RequireRegularFile(path);
  fd_ = UniqueFd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd_.Get() < 0) FailErrno(path + ": cannot open", errno);
  if (fstat(fd_.Get(), &stat_) != 0) FailErrno(path + ": cannot open", errno);
  if (!S_ISREG(stat_.st_mode)) Fail(path + ": not a regular file");
  size_ = static_cast<uint64_t>(stat_.st_size);
}

std::string ArchiveReader::Read(uint64_t offset, size_t n) {
  RequireRange(offset, n, "header");
  if (offset < windowOffset_ || offset + n > windowOffset_ + window_.size()) {
    window_.resize(std::max(n, kChunk));
    size_t got = PreadFully(fd_.Get(), window_.data(), window_.size(), offset, path_);
    window_.resize(got);
    windowOffset_ = offset;
    if (got < n) Corrupt("the file ended early", offset + got);
  }
  return window_.substr(static_cast<size_t>(offset - windowOffset_), n);
}

uint8_t ArchiveReader::Byte(uint64_t offset) {
  return static_cast<uint8_t>(Read(offset, 1)[0]);
}

void ArchiveReader::RequireRange(uint64_t offset, uint64_t n, const char* what) {
  if (offset > size_ || n > size_ - offset) {
    Corrupt(
        std::string(what) + " runs past the end of the file (" + std::to_string(size_) + " bytes)",
        offset);
  }
}

template <typename Fn>
void ArchiveReader::ForEachChunk(uint64_t offset, uint64_t n, Fn fn) {
  RequireRange(offset, n, "member data");
  std::string buf(static_cast<size_t>(std::min<uint64_t>(n, kChunk)), '\0');
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    size_t got = PreadFully(fd_.Get(), buf.data(), want, offset, path_);
    if (got < want) Corrupt("the file ended early", offset + got);
    fn(std::string_view(buf.data(), got));
    offset += got;
    n -= got;
  }
}

uint32_t ArchiveReader::Crc32(uint64_t offset, uint64_t n) {
  uint32_t crc = 0;
  ForEachChunk(offset, n, [&](std::string_view s) { crc = archive_internal::Crc32(s, crc); });
  return crc;
}

uint16_t ArchiveReader::Crc16(uint64_t offset, uint64_t n) {
  uint16_t crc = 0;
  ForEachChunk(offset, n, [&](std::string_view s) { crc = archive_internal::Crc16(s, crc); });
  return crc;
}

void ArchiveReader::RequireNotEmpty() const {
  if (size_ == 0) Fail(path_ + ": not " + kindName_ + " archive: empty file");
}

void ArchiveReader::Corrupt(const std::string& why, uint64_t offset) const {
  Fail(path_ + ": not " + kindName_ + " archive: " + why + " at offset " + std::to_string(offset));
}

void ArchiveReader::Unsupported(const std::string& why) const {
  Fail(path_ + ": " + why);
}

ReplacementFile::ReplacementFile(const std::string& target) : target_(target) {
  std::string dir = DirName(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath_ = dir + "/.kovra-" + UniqueSuffix() + ".tmp";
    int fd = open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = UniqueFd(fd);
      return;
    }
    if (errno != EEXIST) {
      int err = errno;
      tempPath_.clear();
      std::string what = target;
      what += ": cannot create a temporary file in ";
      what += dir;
      FailErrno(what, err);
    }
  }
  tempPath_.clear();
  Fail(target + ": cannot find a free temporary file name in " + dir);
}

ReplacementFile::~ReplacementFile() {
  if (!committed_ && !tempPath_.empty()) unlink(tempPath_.c_str());
}

void ReplacementFile::Write(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= kChunk) Flush();
}

void ReplacementFile::CopyFrom(int fd, uint64_t offset, uint64_t n) {
  std::string buf(static_cast<size_t>(std::min<uint64_t>(n, kChunk)), '\0');
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    size_t got = PreadFully(fd, buf.data(), want, offset, target_);
    if (got < want) Fail(target_ + ": the archive shrank while it was being copied");
    Write(std::string_view(buf.data(), got));
    offset += got;
    n -= got;
  }
}

void ReplacementFile::Flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t put = write(fd_.Get(), buffer_.data() + done, buffer_.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      FailErrno(target_ + ": cannot write the new archive", errno);
    }
    done += static_cast<size_t>(put);
  }
  buffer_.clear();
}

void ReplacementFile::Sync() {
  Flush();
  if (fsync(fd_.Get()) != 0) FailErrno(target_ + ": cannot write the new archive", errno);
}

void ReplacementFile::SyncDirectory() {
  // The rename is done; a failure to sync the directory cannot be undone, so it is not reported.
  UniqueFd dir(open(DirName(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) fsync(dir.Get());
}

void ReplacementFile::CommitReplacing(const struct stat& old) {
  // Owner first: changing it may clear set-id bits that the chmod then restores. Not being
  // allowed to keep the owner is normal for anyone but root and is not an error.
  if (fchown(fd_.Get(), old.st_uid, old.st_gid) != 0) {
    [[maybe_unused]] int ignored = fchown(fd_.Get(), static_cast<uid_t>(-1), old.st_gid);
  }
  if (fchmod(fd_.Get(), old.st_mode & 07777) != 0) {
    FailErrno(target_ + ": cannot set the mode of the new archive", errno);
  }
  Sync();
  if (rename(tempPath_.c_str(), target_.c_str()) != 0) {
    FailErrno(target_ + ": cannot replace the archive", errno);
  }
  committed_ = true;
  fd_ = UniqueFd();
  SyncDirectory();
}

void ReplacementFile::CommitNew() {
  Sync();
  if (renameat2(AT_FDCWD, tempPath_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) Fail(target_ + ": already exists");
    if (errno != EINVAL && errno != ENOSYS) FailErrno(target_ + ": cannot create", errno);
    // File systems without RENAME_NOREPLACE: link() also refuses an existing name.
    if (link(tempPath_.c_str(), target_.c_str()) != 0) {
      if (errno == EEXIST) Fail(target_ + ": already exists");
      FailErrno(target_ + ": cannot create", errno);
    }
    unlink(tempPath_.c_str());
  }
  committed_ = true;
  fd_ = UniqueFd();
  SyncDirectory();
}

uint32_t Crc32(std::string_view bytes, uint32_t crc) {
  crc = ~crc;
  for (char ch : bytes) crc = kCrc32Table[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint16_t Crc16(std::string_view bytes, uint16_t crc) {
  for (char ch : bytes) {
    crc = static_cast<uint16_t>(kCrc16Table[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8));
  }
  return crc;
}

uint32_t DosDateTime(std::time_t when) {
  struct tm t {};
  if (localtime_r(&when, &t) == nullptr || t.tm_year < 80) return 0x00210000u;
  if (t.tm_year > 207) return (127u << 25) | (12u << 21) | (31u << 16) | 0xBF7Du;
  uint32_t date = (static_cast<uint32_t>(t.tm_year - 80) << 9) |
                  (static_cast<uint32_t>(t.tm_mon + 1) << 5) | static_cast<uint32_t>(t.tm_mday);
  uint32_t time = (static_cast<uint32_t>(t.tm_hour) << 11) |
                  (static_cast<uint32_t>(t.tm_min) << 5) | static_cast<uint32_t>(t.tm_sec / 2);
  return (date << 16) | time;
}

bool IsDizName(std::string_view name) {
  if (name.size() != kDizName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kDizName[i]) return false;
  }
  return true;
}

}  // namespace archive_internal

namespace {

using archive_internal::ExternalArchiver;

class RealArchiveWriter : public ArchiveWriter {
 public:
  explicit RealArchiveWriter(EnvLookup env) : env_(std::move(env)) {}

  void PutDiz(ArchiveKind kind, const std::string& hostPath, std::string_view diz) override {
    if (auto external = External(kind)) {
      external->PutDiz(hostPath, diz);
      return;
    }
    switch (kind) {
      case ArchiveKind::Zip:
        return archive_internal::ZipPutDiz(hostPath, diz);
      case ArchiveKind::Arj:
        return archive_internal::ArjPutDiz(hostPath, diz);
      case ArchiveKind::Lha:
        return archive_internal::LhaPutDiz(hostPath, diz);
      case ArchiveKind::Pak:
        return archive_internal::PakPutDiz(hostPath, diz);
      case ArchiveKind::None:
        break;
    }
    throw RunError(hostPath + ": not an archive of a known kind");
  }

  void Create(ArchiveKind kind, const std::string& hostPath, const std::string& memberName,
              std::string_view data) override {
    if (auto external = External(kind)) {
      external->Create(hostPath, memberName, data);
      return;
    }
    switch (kind) {
      case ArchiveKind::Zip:
        return archive_internal::ZipCreate(hostPath, memberName, data);
      case ArchiveKind::Arj:
        return archive_internal::ArjCreate(hostPath, memberName, data);
      case ArchiveKind::Lha:
        return archive_internal::LhaCreate(hostPath, memberName, data);
      case ArchiveKind::Pak:
        return archive_internal::PakCreate(hostPath, memberName, data);
      case ArchiveKind::None:
        break;
    }
    throw RunError(hostPath + ": no archive kind to create");
  }

 private:
  // The external archiver for `kind`, when the environment names one.
  std::optional<ExternalArchiver> External(ArchiveKind kind) const {
    const char* variable = nullptr;
    switch (kind) {
      case ArchiveKind::Arj:
        variable = "KOVRA_ARJ";
        break;
      case ArchiveKind::Lha:
        variable = "KOVRA_LHA";
        break;
      case ArchiveKind::Pak:
        variable = "KOVRA_PAK";
        break;
      case ArchiveKind::Zip:
      case ArchiveKind::None:
        return std::nullopt;
    }
    if (!env_) return std::nullopt;
    std::optional<std::string> command = env_(variable);
    if (!command) return std::nullopt;
    std::vector<std::string> words = archive_internal::SplitWords(*command);
    // Set but blank is taken as not set, so that `KOVRA_ARJ= kovra ...` turns it off.
    if (words.empty()) return std::nullopt;
    return ExternalArchiver(variable, std::move(words),
                            archive_internal::ArchiverTimeout(env_("KOVRA_ARCHIVER_TIMEOUT")));
  }

  EnvLookup env_;
};

}  // namespace

std::unique_ptr<ArchiveWriter> MakeRealArchiveWriter(EnvLookup env) {
  return std::make_unique<RealArchiveWriter>(std::move(env));
}

}  // namespace kovra
