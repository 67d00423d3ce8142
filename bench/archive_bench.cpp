// The cost of writing FILE_ID.DIZ into one ZIP archive through the archive writer Kovra uses,
// against a plain copy and rename of the same file. The archives hold one stored member of
// incompressible bytes and are 10 KB, 1 MB and 20 MB long; each is made once with libzip, and every
// iteration works on a fresh copy of it, made while the timer is stopped. After the last iteration
// the archive is read back: FILE_ID.DIZ must hold the description and the member its bytes, or the
// benchmark reports an error instead of a time.
//
// Medians of 7 repetitions unless other --benchmark_* flags are given. The archives are written
// under $TMPDIR (or /tmp): point it at the file system to measure.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "platform/env.h"
#include "platform/filesystem.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDiz = "A made-up upload for the benchmark\r\nin two lines\r\n";
constexpr const char* kMember = "DATA.BIN";

// Archive sizes as the benchmark arguments give them.
constexpr int64_t kSizes[] = {10 * 1024, 1024 * 1024, 20 * 1024 * 1024};

[[noreturn]] void Fail(const std::string& message) {
  throw std::runtime_error(message);
}

// A private directory for the archives, removed when the program ends.
const fs::path& ScratchDirectory() {
  struct Scratch {
    fs::path path;
    Scratch() {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                            "/kovra-archive-bench.XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot make " + pattern);
      path = pattern;
    }
    ~Scratch() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  static const Scratch scratch;
  return scratch.path;
}

// Bytes no compressor can shrink: SplitMix64 output.
std::string Incompressible(size_t n) {
  std::string bytes(n, '\0');
  uint64_t state = 12345;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (size_t k = 0; k < 8 && i + k < n; ++k) bytes[i + k] = static_cast<char>(z >> (8 * k));
  }
  return bytes;
}

struct Master {
  fs::path path;
  std::string member;  // the member's bytes, to check the rewritten archive against
};

// The archive of about `size` bytes, made on first use: one stored member and the ZIP headers.
const Master& MasterArchive(int64_t size) {
  static std::map<int64_t, Master> made;
  auto it = made.find(size);
  if (it != made.end()) return it->second;
  Master m{ScratchDirectory() / ("master-" + std::to_string(size) + ".zip"),
           Incompressible(static_cast<size_t>(size) - 128)};
  int error = 0;
  zip_t* z = zip_open(m.path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (z == nullptr) Fail("cannot create " + m.path.string());
  zip_source_t* source = zip_source_buffer(z, m.member.data(), m.member.size(), 0);
  zip_int64_t index = source == nullptr ? -1 : zip_file_add(z, kMember, source, 0);
  if (index < 0 ||
      zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
    if (index < 0 && source != nullptr) zip_source_free(source);
    zip_discard(z);
    Fail("cannot add the member to " + m.path.string());
  }
  if (zip_close(z) != 0) {
    zip_discard(z);
    Fail("cannot write " + m.path.string());
  }
  return made.emplace(size, std::move(m)).first->second;
}

// A member's bytes, read back with libzip; `found` tells whether it was there and read whole.
std::string ReadMember(zip_t* z, const char* name, bool& found) {
  found = false;
  zip_stat_t st;
  if (zip_stat(z, name, ZIP_FL_ENC_RAW, &st) != 0) return "";
  zip_file_t* f = zip_fopen(z, name, ZIP_FL_ENC_RAW);
  if (f == nullptr) return "";
  std::string bytes(static_cast<size_t>(st.size), '\0');
  zip_int64_t got = zip_fread(f, bytes.data(), bytes.size());
  zip_fclose(f);
  found = got == static_cast<zip_int64_t>(bytes.size());
  return bytes;
}

// Empty when the archive at `path` holds the description and the member unchanged.
std::string CheckRewritten(const fs::path& path, const Master& master) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CHECKCONS | ZIP_RDONLY, &error);
  if (z == nullptr) return "the rewritten archive does not open";
  bool dizFound = false, memberFound = false;
  std::string diz = ReadMember(z, "FILE_ID.DIZ", dizFound);
  std::string member = ReadMember(z, kMember, memberFound);
  zip_discard(z);
  if (!dizFound || diz != kDiz) return "FILE_ID.DIZ is missing or wrong";
  if (!memberFound || member != master.member) return "the archive's member changed";
  return "";
}

void FreshCopy(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// A plain copy, read and written in 64 KiB pieces, as a program without a ZIP library would.
void PlainCopy(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) Fail("cannot copy " + from.string());
  std::vector<char> buf(64 * 1024);
  for (ssize_t got; (got = ::read(in, buf.data(), buf.size())) > 0;)
    if (::write(out, buf.data(), static_cast<size_t>(got)) != got)
      Fail("cannot write " + to.string());
  ::close(in);
  if (::close(out) != 0) Fail("cannot write " + to.string());
}

// state.range(1): 1 for an archive just moved in (rewritten in place), 0 for any other.
void BM_ZipPutDiz(benchmark::State& state) {
  const Master& master = MasterArchive(state.range(0));
  const fs::path upload = ScratchDirectory() / "UPLOAD.ZIP";
  auto files = kovra::MakeRealFileSystem();
  auto writer = kovra::MakeRealArchiveWriter(*files, kovra::ProcessEnv);
  // The redo journals of the in-place way go where a run keeps them.
  const fs::path stateDir = ScratchDirectory() / "state";
  fs::create_directories(stateDir);
  fs::permissions(stateDir, fs::perms::owner_all);
  writer->UseStateDirectory(stateDir.string());
  const auto origin =
      state.range(1) == 1 ? kovra::ArchiveOrigin::JustMovedIn : kovra::ArchiveOrigin::Other;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(upload);
    FreshCopy(master.path, upload);
    state.ResumeTiming();
    try {
      writer->PutDiz(kovra::ArchiveKind::Zip, upload.string(), kDiz, origin);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  std::string wrong = CheckRewritten(upload, master);
  if (!wrong.empty()) state.SkipWithError(wrong.c_str());
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(master.path));
}

void BM_CopyAndRename(benchmark::State& state) {
  const Master& master = MasterArchive(state.range(0));
  const fs::path upload = ScratchDirectory() / "UPLOAD.ZIP";
  const fs::path temp = ScratchDirectory() / "UPLOAD.TMP";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(upload);
    FreshCopy(master.path, upload);
    state.ResumeTiming();
    PlainCopy(upload, temp);
    if (::rename(temp.c_str(), upload.c_str()) != 0) Fail("cannot rename " + temp.string());
  }
  if (fs::file_size(upload) != fs::file_size(master.path))
    state.SkipWithError("the copy came out short");
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(master.path));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : kSizes) b->Arg(size);
  b->ArgName("bytes")->Unit(benchmark::kMillisecond)->UseRealTime();
}

void SizesAndWays(benchmark::internal::Benchmark* b) {
  for (int64_t size : kSizes)
    for (int64_t justMovedIn : {0, 1}) b->Args({size, justMovedIn});
  b->ArgNames({"bytes", "just_moved_in"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ZipPutDiz)->Apply(SizesAndWays);
BENCHMARK(BM_CopyAndRename)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  // The defaults come first, so flags on the command line win.
  std::vector<char*> args{argv[0]};
  std::string repetitions = "--benchmark_repetitions=7";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.push_back(repetitions.data());
  args.push_back(aggregates.data());
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "archive_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
