// How fast the duplicate check hashes files it has no cached hash for: XXH3-128 of a file read
// through the real file system seam, on one core, from the page cache (each file is read once
// before it is timed). One file of 256 MiB shows the hashing itself; 4,096 files of 2 KiB (the
// size of the sort benchmark's uploads) show what opening and reading a small file adds. The byte
// comparison that follows equal hashes is timed on two equal files of 256 MiB.
//
// Prints bytes per second. The files are written under $TMPDIR (or /tmp).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/filesystem.h"
#include "run/duplicates.h"
#include "run/hashcache.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kLarge = size_t{256} << 20;
constexpr size_t kSmall = 2048;
constexpr int kSmallFiles = 4096;

const fs::path& Scratch() {
  struct Dir {
    fs::path path;
    Dir() {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern =
          std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kovra-hash-bench.XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
      path = pattern;
    }
    ~Dir() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  static const Dir dir;
  return dir.path;
}

void WriteRandom(const fs::path& path, size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x & 0xff);
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
    throw std::runtime_error("cannot write " + path.string());
}

kovra::FileSystem& Real() {
  static std::unique_ptr<kovra::FileSystem> real = kovra::MakeRealFileSystem();
  return *real;
}

void HashFiles(benchmark::State& state, const std::vector<std::string>& paths, size_t each) {
  std::vector<char> buffer(size_t{256} << 10);
  uint64_t sum = 0;
  for (const std::string& p : paths) sum += kovra::HashStream(*Real().OpenRead(p), buffer).low;
  for (auto _ : state)
    for (const std::string& p : paths) sum += kovra::HashStream(*Real().OpenRead(p), buffer).low;
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * paths.size() * each));
}

void BM_HashOneLargeFile(benchmark::State& state) {
  const std::string path = (Scratch() / "large.bin").string();
  if (!fs::exists(path)) WriteRandom(path, kLarge, 1);
  HashFiles(state, {path}, kLarge);
}

void BM_HashSmallFiles(benchmark::State& state) {
  std::vector<std::string> paths;
  for (int i = 0; i < kSmallFiles; ++i) {
    fs::path p = Scratch() / ("small" + std::to_string(i) + ".bin");
    if (!fs::exists(p)) WriteRandom(p, kSmall, static_cast<unsigned>(i) + 7);
    paths.push_back(p.string());
  }
  HashFiles(state, paths, kSmall);
}

// Two equal files found by SameAs: the size index, both hashes and the byte comparison.
void BM_FindACopyOfALargeFile(benchmark::State& state) {
  const fs::path area = Scratch() / "area";
  fs::create_directories(area);
  const std::string upload = (Scratch() / "upload.bin").string();
  if (!fs::exists(upload)) {
    WriteRandom(upload, kLarge, 3);
    fs::copy_file(upload, area / "COPY.BIN");
  }
  for (auto _ : state) {
    kovra::Duplicates d(Real(), (Scratch() / "no-cache").string());
    d.IndexAreas({{area.string(), "AREA\\"}}, [](const std::string&) { return false; });
    if (!d.SameAs(upload)) state.SkipWithError("the copy was not found");
  }
  // The upload and its copy are hashed, then both are read again to compare them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4 * kLarge));
}

BENCHMARK(BM_HashOneLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindACopyOfALargeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
