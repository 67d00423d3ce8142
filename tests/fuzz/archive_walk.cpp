#include "fuzz/archive_walk.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/filesystem.h"
#include "platform/runerror.h"
#include "support/tempdir.h"

namespace kovra::fuzz {

namespace {

constexpr std::string_view kDiz = "TEXT\r\n";

const testing::TempDir& Directory() {
  static const testing::TempDir dir;
  return dir;
}

// The redo journals' place, as a run gives it: without one nothing is rewritten in place.
const testing::TempDir& StateDirectory() {
  static const testing::TempDir dir;
  return dir;
}

ArchiveWriter& Writer() {
  // No external archiver, whatever the environment says: the walkers are what is fuzzed.
  static const std::unique_ptr<FileSystem> files = MakeRealFileSystem();
  static const std::unique_ptr<ArchiveWriter> writer = [] {
    auto w = MakeRealArchiveWriter(*files,
                                   [](const std::string&) { return std::optional<std::string>(); });
    w->UseStateDirectory(StateDirectory().path());
    return w;
  }();
  return *writer;
}

// The names in the directory, which must be the archive's alone; no journal is left.
void CheckOnlyArchive() {
  FUZZ_CHECK(std::filesystem::is_empty(StateDirectory().path()));
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Directory().path())) {
    FUZZ_CHECK(entry.path().filename() == "UPLOAD");
    ++count;
  }
  FUZZ_CHECK(count == 1);
}

// Both ways of a rewrite are fuzzed: in place, as for an archive just moved in, and by copying.
bool PutDiz(ArchiveKind kind, const std::string& path, ArchiveOrigin origin) {
  try {
    Writer().PutDiz(kind, path, kDiz, origin);
    return true;
  } catch (const RunError&) {
    return false;
  }
}

}  // namespace

void CheckPutDiz(ArchiveKind kind, const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = Directory().path() + "/UPLOAD";
  Directory().Write("UPLOAD", bytes);
  ArchiveOrigin origin = size % 2 == 0 ? ArchiveOrigin::JustMovedIn : ArchiveOrigin::Other;
  if (!PutDiz(kind, path, origin)) {
    FUZZ_CHECK(Directory().Read("UPLOAD") == bytes);
  } else {
    const std::string written = Directory().Read("UPLOAD");
    FUZZ_CHECK(written.find("FILE_ID.DIZ") != std::string::npos);
    FUZZ_CHECK(written.find(kDiz) != std::string::npos);
    FUZZ_CHECK(written.size() <= bytes.size() + 512);  // the new member and headers, no more
    FUZZ_CHECK(PutDiz(kind, path, origin));
    // Once written, a second rewrite replaces the one description: the size stays.
    FUZZ_CHECK(Directory().Read("UPLOAD").size() == written.size());
  }
  CheckOnlyArchive();
  std::filesystem::remove(path);
}

}  // namespace kovra::fuzz
