// The cost of writing FILE_ID.DIZ into a ZIP archive of 10 KB, 1 MB and 20 MB, each way against
// a plain copy and rename of the same file, all measured in one run (medians):
//   libzip          the rewrite as libzip alone does it (open, delete, add, close)
//   copy            a plain copy into a new file beside it and a rename over it
//   copy+flush      the same with the new file and the directory flushed, as Kovra flushes them
//   Kovra copying   PutDiz of a retained archive: the members copied in the kernel, new tail
//   Kovra in place  PutDiz of an archive just moved in: journal, new tail, cut, flushes
// and both Kovra ways again with every flush left out, which shows what the flushes cost.
// Every rewrite starts from a fresh, flushed copy of the archive (not timed) and is checked.
//
// Then the cost per archive of a batch (PutDizBatch) of 32 archives of each size, in place and
// by copying, with the batch's flushes as the real file system shares them (one syncfs per file
// system), with one fsync per file and directory instead, and with none. Each batch starts from
// archives put back as they were and flushed (not timed); the first and last are checked.
//
// Last, a ZIP64 archive of 200 MiB made by `zip -fz`: the bytes that Kovra's rewrite in place
// reads and writes (rchar and wchar of /proc/self/io) and its time, beside `zip -u` adding the
// same FILE_ID.DIZ to a copy of it, in the same run.
//
// usage: build-bench/zip_rewrite_bench [repetitions]

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/filesystem.h"

namespace {

using kovra::ArchiveKind;
using kovra::ArchiveOrigin;

const std::string kDiz =
    "KOVRA BENCH - a description of about a hundred bytes, as\r\n"
    "uploads usually carry one, on two lines.\r\n";

std::string Noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "zip_rewrite_bench: %s\n", what);
    std::exit(1);
  }
}

// An archive of about `size` bytes: a small text, and the rest in stored members of noise.
void MakeArchive(const std::string& path, size_t size) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  Check(z != nullptr, "cannot create the archive");
  std::vector<std::string> data = {"Read me.\r\n"};
  size_t rest = size > 600 ? size - 600 : 0;
  for (uint32_t i = 0; i < 4; ++i) data.push_back(Noise(rest / 4, i + 1));
  for (size_t i = 0; i < data.size(); ++i) {
    zip_source_t* s = zip_source_buffer(z, data[i].data(), data[i].size(), 0);
    std::string name = i == 0 ? "README.TXT" : "DATA" + std::to_string(i) + ".BIN";
    zip_int64_t at = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_CP437);
    Check(at >= 0, "cannot add a member");
    zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0);
  }
  Check(zip_close(z) == 0, "cannot write the archive");
}

void CopyFile(const std::string& from, const std::string& to, bool flush) {
  int in = open(from.c_str(), O_RDONLY);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Check(in >= 0 && out >= 0, "cannot open for the copy");
  std::vector<char> buf(1 << 16);
  for (ssize_t n; (n = read(in, buf.data(), buf.size())) > 0;)
    Check(write(out, buf.data(), static_cast<size_t>(n)) == n, "cannot write the copy");
  if (flush) Check(fsync(out) == 0, "cannot flush the copy");
  close(in);
  close(out);
}

void SyncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  fsync(fd);
  close(fd);
}

void LibzipRewrite(const std::string& path) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CHECKCONS, &error);
  Check(z != nullptr, "libzip cannot open the archive");
  zip_int64_t found = zip_name_locate(z, "FILE_ID.DIZ", ZIP_FL_NOCASE);
  if (found >= 0) zip_delete(z, static_cast<zip_uint64_t>(found));
  zip_source_t* s = zip_source_buffer(z, kDiz.data(), kDiz.size(), 0);
  zip_int64_t at = zip_file_add(z, "FILE_ID.DIZ", s, ZIP_FL_ENC_CP437);
  zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0);
  Check(zip_close(z) == 0, "libzip cannot write the archive");
}

// The real file system with every flush left out, or with each of a batch's flushes made one
// file or directory at a time (the seam's plain SyncTogether) instead of once per file system.
class SeamFileSystem : public kovra::FileSystem {
 public:
  explicit SeamFileSystem(bool flush) : flush_(flush) {}

  class Output : public kovra::OutputFile {
   public:
    Output(std::unique_ptr<kovra::OutputFile> out, bool flush)
        : out_(std::move(out)), flush_(flush) {}
    void Write(std::string_view b) override { out_->Write(b); }
    void WriteAt(uint64_t o, std::string_view b) override { out_->WriteAt(o, b); }
    void Truncate(uint64_t n) override { out_->Truncate(n); }
    void Sync() override {
      if (flush_) out_->Sync();
    }
    kovra::FileStat Stat() override { return out_->Stat(); }
    void CopyFrom(kovra::InputFile& f, uint64_t o, uint64_t n) override { out_->CopyFrom(f, o, n); }
    void SetModeAndOwner(const kovra::FileStat& s) override { out_->SetModeAndOwner(s); }

   private:
    std::unique_ptr<kovra::OutputFile> out_;
    bool flush_;
  };

  kovra::FileKind Kind(const std::string& p) override { return real_->Kind(p); }
  kovra::FileStat Stat(const std::string& p) override { return real_->Stat(p); }
  std::vector<std::string> List(const std::string& d) override { return real_->List(d); }
  std::unique_ptr<kovra::InputFile> OpenRead(const std::string& p) override {
    return real_->OpenRead(p);
  }
  std::unique_ptr<kovra::OutputFile> OpenWrite(const std::string& p, kovra::WriteMode m) override {
    return std::make_unique<Output>(real_->OpenWrite(p, m), flush_);
  }
  uint64_t Length(const std::string& p) override { return real_->Length(p); }
  std::string ReadAt(const std::string& p, uint64_t o, size_t n) override {
    return real_->ReadAt(p, o, n);
  }
  void Rename(const std::string& f, const std::string& t, bool r) override {
    real_->Rename(f, t, r);
  }
  bool Link(const std::string& f, const std::string& t) override { return real_->Link(f, t); }
  void Remove(const std::string& p) override { real_->Remove(p); }
  void SyncDirectory(const std::string& d) override {
    if (flush_) real_->SyncDirectory(d);
  }
  void SyncTogether(const std::vector<std::string>& files,
                    const std::vector<std::string>& directories) override {
    if (flush_) kovra::FileSystem::SyncTogether(files, directories);
  }
  std::unique_ptr<kovra::DirectoryLock> TryLockDirectory(const std::string& d,
                                                         std::string& h) override {
    return real_->TryLockDirectory(d, h);
  }
  kovra::WriterCheck CheckWriters(const std::string& p) override { return real_->CheckWriters(p); }
  std::string CurrentDirectory() override { return real_->CurrentDirectory(); }

 private:
  std::unique_ptr<kovra::FileSystem> real_ = kovra::MakeRealFileSystem();
  bool flush_;
};

struct Way {
  const char* name;
  std::function<void(const std::string& path)> rewrite;
};

double TimeOnceMs(const std::string& original, const std::string& path, const Way& way) {
  CopyFile(original, path, true);
  auto start = std::chrono::steady_clock::now();
  way.rewrite(path);
  auto stop = std::chrono::steady_clock::now();
  std::string command = "unzip -tqq '" + path + "' >/dev/null && unzip -p '" + path +
                        "' FILE_ID.DIZ | cmp -s - '" + path + ".diz'";
  Check(std::system(command.c_str()) == 0, way.name);
  return std::chrono::duration<double, std::milli>(stop - start).count();
}

// The ways take turns in every round, so that a busy moment of the machine hits them alike.
std::vector<double> MediansMs(const std::string& original, const std::string& path,
                              const std::vector<Way>& ways, int reps) {
  std::vector<std::vector<double>> times(ways.size());
  for (int i = 0; i < reps; ++i)
    for (size_t w = 0; w < ways.size(); ++w)
      times[w].push_back(TimeOnceMs(original, path, ways[w]));
  std::vector<double> medians;
  for (std::vector<double>& t : times) {
    std::sort(t.begin(), t.end());
    medians.push_back(t[t.size() / 2]);
  }
  return medians;
}

constexpr size_t kBatch = 32;
// More than any tail a rewrite of these archives writes over, or adds.
constexpr size_t kTailSpan = size_t{64} << 10;

struct BatchWay {
  const char* name;
  kovra::ArchiveWriter* writer;
  ArchiveOrigin origin;
};

// Puts every copy back as the original was, flushed: a rewrite changes no byte before the old
// tail, so the last bytes and the length are enough.
void Restore(const std::string& original, const std::vector<std::string>& copies) {
  size_t size = std::filesystem::file_size(original);
  size_t span = std::min(size, kTailSpan);
  std::string tail(span, '\0');
  int in = open(original.c_str(), O_RDONLY);
  Check(in >= 0 && pread(in, tail.data(), span, static_cast<off_t>(size - span)) ==
                       static_cast<ssize_t>(span),
        "cannot read the original");
  close(in);
  for (const std::string& copy : copies) {
    int out = open(copy.c_str(), O_WRONLY);
    Check(out >= 0 &&
              pwrite(out, tail.data(), span, static_cast<off_t>(size - span)) ==
                  static_cast<ssize_t>(span) &&
              ftruncate(out, static_cast<off_t>(size)) == 0 && fsync(out) == 0,
          "cannot put a copy back");
    close(out);
  }
}

double BatchOnceMs(const std::string& original, const std::vector<std::string>& copies,
                   const std::string& dizFile, const BatchWay& way) {
  Restore(original, copies);
  std::vector<kovra::DizJob> jobs;
  for (const std::string& copy : copies)
    jobs.push_back({ArchiveKind::Zip, copy, kDiz, way.origin, {}, {}});
  auto start = std::chrono::steady_clock::now();
  way.writer->PutDizBatch(jobs);
  auto stop = std::chrono::steady_clock::now();
  for (const kovra::DizJob& job : jobs)
    Check(job.outcome == kovra::DizJob::Outcome::Written, way.name);
  for (const std::string* path : {&copies.front(), &copies.back()}) {
    std::string command = "unzip -tqq '" + *path + "' >/dev/null && unzip -p '" + *path +
                          "' FILE_ID.DIZ | cmp -s - '" + dizFile + "'";
    Check(std::system(command.c_str()) == 0, way.name);
  }
  return std::chrono::duration<double, std::milli>(stop - start).count() /
         static_cast<double>(copies.size());
}

// Per archive of a batch, for each way; the ways take turns in every round.
void BatchTable(const std::string& dir, const std::vector<BatchWay>& ways, int reps) {
  std::printf("\nbatches of %zu archives: medians of %d batches, in ms per archive\n\n%-8s", kBatch,
              reps, "archive");
  for (const BatchWay& way : ways) std::printf(" %22s", way.name);
  std::printf(" %16s\n", "syncfs:each");
  const std::string original = dir + "/ORIGINAL.ZIP";
  for (size_t size : {size_t{10} << 10, size_t{1} << 20, size_t{20} << 20}) {
    MakeArchive(original, size);
    LibzipRewrite(original);
    std::vector<std::string> copies;
    for (size_t i = 0; i < kBatch; ++i) {
      copies.push_back(dir + "/BATCH" + std::to_string(i) + ".ZIP");
      CopyFile(original, copies.back(), true);
    }
    std::vector<std::vector<double>> times(ways.size());
    for (int r = 0; r < reps; ++r)
      for (size_t w = 0; w < ways.size(); ++w)
        times[w].push_back(BatchOnceMs(original, copies, dir + "/GAME.ZIP.diz", ways[w]));
    std::printf("%5zu KB", size >> 10);
    std::vector<double> medians;
    for (std::vector<double>& t : times) {
      std::sort(t.begin(), t.end());
      medians.push_back(t[t.size() / 2]);
      std::printf(" %22.3f", medians.back());
    }
    std::printf(" %16.2f\n", medians[0] / medians[1]);
    for (const std::string& copy : copies) std::filesystem::remove(copy);
  }
}

}  // namespace

// rchar and wchar of this process and of the children it has waited for.
std::pair<uint64_t, uint64_t> IoCounts() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  Check(f != nullptr, "cannot read /proc/self/io");
  char key[64];
  unsigned long long value = 0;
  uint64_t read = 0, written = 0;
  while (std::fscanf(f, "%63s %llu", key, &value) == 2) {
    if (std::string(key) == "rchar:") read = value;
    if (std::string(key) == "wchar:") written = value;
  }
  std::fclose(f);
  return {read, written};
}

void Zip64Figures(const std::string& dir, kovra::ArchiveWriter& writer) {
  const std::string big = dir + "/BIG.BIN";
  {
    std::FILE* f = std::fopen(big.c_str(), "wb");
    std::string block(1 << 20, '\0');
    uint32_t seed = 1;
    for (int mb = 0; mb < 200; ++mb) {
      for (char& c : block) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
      std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
  }
  const std::string cd = "cd '" + dir + "' && ";
  Check(std::system((cd + "zip -q -0 -fz BIG.ZIP BIG.BIN && cp BIG.ZIP ZIPU.ZIP && "
                          "cp GAME.ZIP.diz FILE_ID.DIZ")
                        .c_str()) == 0,
        "cannot make the ZIP64 archive (zip installed?)");
  SyncDirectory(dir);
  auto report = [](const char* name, const std::function<void()>& step) {
    auto [r0, w0] = IoCounts();
    auto t0 = std::chrono::steady_clock::now();
    step();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    auto [r1, w1] = IoCounts();
    std::printf("  %-16s %12.1f KiB read %12.1f KiB written %10.1f ms\n", name,
                static_cast<double>(r1 - r0) / 1024, static_cast<double>(w1 - w0) / 1024, ms);
  };
  std::printf("\nFILE_ID.DIZ into a 200 MiB ZIP64 archive (zip -fz):\n");
  report("Kovra in place", [&] {
    writer.PutDiz(ArchiveKind::Zip, dir + "/BIG.ZIP", kDiz, ArchiveOrigin::JustMovedIn);
  });
  report("zip -u", [&] {
    Check(std::system((cd + "zip -q -u ZIPU.ZIP FILE_ID.DIZ").c_str()) == 0, "zip -u failed");
  });
}

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : 15;
  std::string dir = std::filesystem::temp_directory_path() / "kovra-zip-bench-XXXXXX";
  Check(mkdtemp(dir.data()) != nullptr, "cannot make a directory");
  auto realFs = kovra::MakeRealFileSystem();
  SeamFileSystem noFlush(false);
  auto kovra = kovra::MakeRealArchiveWriter(*realFs, nullptr);
  auto kovraNoFlush = kovra::MakeRealArchiveWriter(noFlush, nullptr);
  // The in-place way needs the run's state directory for its redo journals.
  const std::string state = dir + "/state";
  Check(mkdir(state.c_str(), 0700) == 0, "cannot make the state directory");
  kovra->UseStateDirectory(state);
  kovraNoFlush->UseStateDirectory(state);
  auto plainCopy = [&](bool flush) {
    return [&dir, flush](const std::string& path) {
      std::string temp = dir + "/.copy.tmp";
      CopyFile(path, temp, flush);
      Check(rename(temp.c_str(), path.c_str()) == 0, "cannot rename the copy");
      if (flush) SyncDirectory(dir);
      // Only the cost of the copy is wanted; its description is added untimed for the check.
    };
  };
  auto put = [](kovra::ArchiveWriter& w, ArchiveOrigin origin) {
    return
        [&w, origin](const std::string& path) { w.PutDiz(ArchiveKind::Zip, path, kDiz, origin); };
  };
  const std::vector<Way> ways = {
      {"libzip", LibzipRewrite},
      {"copy", plainCopy(false)},
      {"copy+flush", plainCopy(true)},
      {"Kovra copying", put(*kovra, ArchiveOrigin::Other)},
      {"Kovra in place", put(*kovra, ArchiveOrigin::JustMovedIn)},
      {"copying, no flush", put(*kovraNoFlush, ArchiveOrigin::Other)},
      {"in place, no flush", put(*kovraNoFlush, ArchiveOrigin::JustMovedIn)},
  };
  std::printf("medians of %d rewrites, in ms, on %s\n\n%-8s", reps, dir.c_str(), "archive");
  for (const Way& way : ways) std::printf(" %18s", way.name);
  // Each Kovra way against the plain copy of equal care: flushed against flushed, and not.
  std::printf(" %16s %16s\n", "copying:c+flush", "no flush:copy");
  for (size_t size : {size_t{10} << 10, size_t{1} << 20, size_t{20} << 20}) {
    std::string original = dir + "/ORIGINAL.ZIP";
    std::string path = dir + "/GAME.ZIP";
    MakeArchive(original, size);
    // The check wants the description; a plain copy does not write one, so it starts with it.
    {
      std::FILE* f = std::fopen((path + ".diz").c_str(), "wb");
      std::fwrite(kDiz.data(), 1, kDiz.size(), f);
      std::fclose(f);
      CopyFile(original, path, true);
      LibzipRewrite(path);
      CopyFile(path, original, true);
    }
    std::vector<double> ms = MediansMs(original, path, ways, reps);
    std::printf("%5zu KB", size >> 10);
    for (double m : ms) std::printf(" %18.3f", m);
    std::printf(" %16.2f %16.2f\n", ms[3] / ms[2], ms[5] / ms[1]);
  }
  SeamFileSystem eachFlush(true);
  auto kovraEach = kovra::MakeRealArchiveWriter(eachFlush, nullptr);
  kovraEach->UseStateDirectory(state);
  BatchTable(dir,
             {{"in place", kovra.get(), ArchiveOrigin::JustMovedIn},
              {"in place, fsync each", kovraEach.get(), ArchiveOrigin::JustMovedIn},
              {"in place, no flush", kovraNoFlush.get(), ArchiveOrigin::JustMovedIn},
              {"copying", kovra.get(), ArchiveOrigin::Other},
              {"copying, fsync each", kovraEach.get(), ArchiveOrigin::Other}},
             std::max(3, reps / 2));
  Zip64Figures(dir, *kovra);
  std::filesystem::remove_all(dir);
  return 0;
}
