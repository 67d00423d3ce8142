// The case-blind lookup: the index's bytes per name, and what one lookup costs through the index
// against one through a listing of the directory, in directories of upload-like names.
//
//   build/dirindex_bench            (configure with -DKOVRA_BENCH=ON)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dirindex.h"
#include "platform/filesystem.h"

namespace {

using kovra::DirectoryIndex;
using kovra::DirEntry;
using kovra::NameTable;

// The letters turn with n and the last five digits are n itself, so names differ for all n below
// 100000: 27 gives "BBA00027.ZIP". Twelve characters and the terminator fit the buffer.
std::string UploadName(int n) {
  char name[16];
  std::snprintf(name, sizeof name, "%c%c%c%05d.ZIP", 'A' + n % 26, 'A' + n / 26 % 26,
                'A' + n / 676 % 26, n % 100000);
  return name;
}

// Changes ASCII letters only, so an upload name keeps its digits and dot but no longer matches its
// stored spelling byte for byte.
std::string LowerCase(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

// A directory under /tmp holding `names` empty files, removed when the program ends.
class NamedDirectory {
 public:
  explicit NamedDirectory(int names) {
    std::string pattern = "/tmp/kovra-dirindex-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so `pattern` is the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    for (int i = 0; i < names; ++i) {
      // O_EXCL turns a repeated name into an error, so the directory holds exactly `names` files.
      int fd = ::open((path_ + "/" + UploadName(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 || ::close(fd) != 0) throw std::runtime_error("cannot create a file");
    }
  }
  // A copy would remove the directory while the other object still uses it.
  NamedDirectory(const NamedDirectory&) = delete;
  NamedDirectory& operator=(const NamedDirectory&) = delete;
  ~NamedDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Made on first use and then shared by both lookup benchmarks. If making it throws, the slot stays
// null and the next call tries again.
const std::string& DirectoryOf(int names) {
  static std::map<int, std::unique_ptr<NamedDirectory>> made;
  std::unique_ptr<NamedDirectory>& dir = made[names];
  if (!dir) dir = std::make_unique<NamedDirectory>(names);
  return dir->path();
}

// Passed through the benchmark arguments as an int and cast back from state.range(1).
enum Probe { kExact, kOtherCase, kMissing };

// The names one benchmark looks up in turn.
std::vector<std::string> Probes(int names, Probe probe) {
  std::vector<std::string> out;
  for (int i = 0; i < 1024; ++i) {
    // 7919 shares no factor with 1000 or 20000, so the probes jump about the directory (0, 919,
    // 838 for 1000 names) and repeat only after `names` steps.
    int n = (i * 7919) % names;
    if (probe == kExact) out.push_back(UploadName(n));
    if (probe == kOtherCase) out.push_back(LowerCase(UploadName(n)));
    // Fifteen characters against twelve in the stored names, so it misses in any case.
    if (probe == kMissing) out.push_back("NEW" + UploadName(n));
  }
  return out;
}

void NameTableBuild(benchmark::State& state) {
  auto names = static_cast<int>(state.range(0));
  std::vector<std::string> spellings;
  for (int i = 0; i < names; ++i) spellings.push_back(UploadName(i));
  size_t bytes = 0;
  for (auto _ : state) {
    // A new table each time, so its construction and destruction are timed along with the inserts;
    // the spellings were made beforehand.
    NameTable table;
    for (const std::string& spelling : spellings) table.Insert(spelling, kovra::FileKind::Regular);
    bytes = table.BytesUsed();
    benchmark::DoNotOptimize(table.size());
  }
  state.counters["bytes_per_name"] = static_cast<double>(bytes) / names;
  state.SetItemsProcessed(state.iterations() * names);
}
BENCHMARK(NameTableBuild)->Arg(1000)->Arg(20000)->Arg(100000);

// One lookup through the inotify index, its queue read first as every lookup does.
void IndexLookup(benchmark::State& state) {
  auto names = static_cast<int>(state.range(0));
  const std::string& dir = DirectoryOf(names);
  std::vector<std::string> probes = Probes(names, static_cast<Probe>(state.range(1)));
  DirectoryIndex index;
  DirEntry entry;
  // Done before the timed loop, so the cost of the first lookup in this directory is not counted.
  // After SkipWithError the loop runs no iterations.
  if (index.Find(dir, "WARM", entry) == DirectoryIndex::Answer::NotIndexed)
    state.SkipWithError("this file system is not indexed");
  size_t i = 0;
  for (auto _ : state) {
    DirectoryIndex::Answer answer = index.Find(dir, probes[i++ % probes.size()], entry);
    benchmark::DoNotOptimize(answer);
  }
  DirectoryIndex::Figures figures = index.figures();
  state.counters["bytes_per_name"] =
      static_cast<double>(figures.bytes) / static_cast<double>(figures.names);
  state.counters["listings"] = static_cast<double>(figures.listings);
}

// The same lookup by an lstat of the name and, when that misses, a listing of the directory.
void ListingLookup(benchmark::State& state) {
  auto names = static_cast<int>(state.range(0));
  const std::string& dir = DirectoryOf(names);
  std::vector<std::string> probes = Probes(names, static_cast<Probe>(state.range(1)));
  std::unique_ptr<kovra::FileSystem> fs = kovra::MakeRealFileSystem();
  size_t i = 0;
  for (auto _ : state) {
    // The qualified call bypasses virtual dispatch: the base class's lookup runs, even where the
    // real file system overrides it.
    auto found =
        fs->FileSystem::FindCaseBlind(dir, probes[i++ % probes.size()], kovra::Freshness::Now);
    benchmark::DoNotOptimize(found);
  }
}

// Two sizes by three probes give six runs; both lookup benchmarks take the same set, so their rows
// compare one to one.
void LookupArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"names", "probe"});
  for (int names : {1000, 20000})
    for (int probe : {kExact, kOtherCase, kMissing}) b->Args({names, probe});
}
BENCHMARK(IndexLookup)->Apply(LookupArgs);
BENCHMARK(ListingLookup)->Apply(LookupArgs);

}  // namespace

BENCHMARK_MAIN();
