// The long soaks behind scripts/soak.sh, alternating /BATCH and /BATCH /Z-, each ending with the
// figures over all trials and exit status 1 when any trial left damage:
// - kills: the kill harness of the tests, run until the given number of runs has died by SIGKILL
//   at random moments;
// - power cuts (--power-cuts N, as root): drives C and D each on an ext4 image of its own, both
//   shut down with EXT4_IOC_SHUTDOWN and EXT4_GOING_FLAGS_NOLOGFLUSH at a random moment of a run
//   (what the journal had not committed is lost, as in a power cut), then unmounted, checked with
//   e2fsck, mounted again and sorted to the end. Exit status 77 when it cannot run here.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>

#include "support/boardcopy.h"
#include "support/killharness.h"
#include "support/rng.h"

#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, uint32_t)
#endif

namespace {

using kovra::testing::BoardCopy;
using kovra::testing::BoardExpectations;
using kovra::testing::BoardFindings;
using kovra::testing::BoardTemplate;
using kovra::testing::KillHarness;
using kovra::testing::KillTally;
using kovra::testing::KillTrial;
using kovra::testing::Rng;
using kovra::testing::TrialResult;

constexpr uint32_t kGoingNoLogFlush = 0x2;  // EXT4_GOING_FLAGS_NOLOGFLUSH
constexpr int kCannotRun = 77;

struct SoakOptions {
  uint64_t seed = 0;
  uint64_t kills = 200;
  uint64_t entries = 240;
  uint64_t boardSeed = 7;
  uint64_t powerCuts = 0;  // not 0: the power-cut soak on ext4 images instead of the kills
};

bool ReadNumber(std::string_view text, uint64_t& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool ReadOptions(int argc, char** argv, SoakOptions& o) {
  o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    uint64_t* target = flag == "--seed"         ? &o.seed
                       : flag == "--kills"      ? &o.kills
                       : flag == "--entries"    ? &o.entries
                       : flag == "--board-seed" ? &o.boardSeed
                       : flag == "--power-cuts" ? &o.powerCuts
                                                : nullptr;
    if (target == nullptr || !ReadNumber(argv[i + 1], *target)) return false;
  }
  return argc % 2 == 1 && o.kills > 0 && o.entries > 0 && o.entries < 100000;
}

void Report(uint64_t trial, const KillTrial& t, const TrialResult& r) {
  if (r.findings.Clean()) return;
  std::cout << "trial " << trial << ": " << t.options << " killed at " << t.killAfter
            << " s: " << r.findings.Summary(4) << "\n";
}

int KillSoak(const SoakOptions& o) {
  KillHarness harness({o.boardSeed, static_cast<int>(o.entries)});
  const char* const configurations[] = {"/BATCH", "/BATCH /Z-"};
  double durations[2] = {harness.Measure(configurations[0]), harness.Measure(configurations[1])};
  std::cout << "seed " << o.seed << ", board seed " << o.boardSeed << ", " << o.entries
            << " entries; one run takes " << durations[0] << " s (" << configurations[0] << "), "
            << durations[1] << " s (" << configurations[1] << ")"
            << (harness.boardTemplate().acrossFileSystems() ? "" : "; no second file system")
            << "\n";
  Rng rng(o.seed);
  KillTally tally;
  // Runs that end before their moment do not count as kills; give up after three times as many.
  for (uint64_t trial = 0; static_cast<uint64_t>(tally.kills) < o.kills && trial < 3 * o.kills;
       ++trial) {
    KillTrial t;
    t.options = configurations[trial % 2];
    t.killAfter = rng.Fraction() * durations[trial % 2];
    TrialResult r = harness.Run(t);
    tally.Add(r);
    Report(trial, t, r);
  }
  std::cout << tally.Figures() << "\n";
  return tally.findings.Clean() ? 0 : 1;
}

// A command of the image handling; its output goes to `log`, shown when something fails.
bool Shell(const std::string& command, const std::string& log) {
  return std::system((command + " >>" + log + " 2>&1").c_str()) == 0;
}

std::string LogTail(const std::string& log) {
  std::string text;
  FILE* f = std::fopen(log.c_str(), "rb");
  if (f == nullptr) return text;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// An ext4 file system in an image file, loop-mounted at a directory beside it.
class Ext4Image {
 public:
  Ext4Image(const std::string& dir, const std::string& name, const std::string& log)
      : image_(dir + "/" + name + ".img"), mount_(dir + "/" + name), log_(log) {}
  Ext4Image(const Ext4Image&) = delete;
  Ext4Image& operator=(const Ext4Image&) = delete;
  ~Ext4Image() {
    if (mounted_) Shell("umount -l " + mount_, log_);
    std::error_code ignored;
    std::filesystem::remove(image_, ignored);
    std::filesystem::remove(mount_, ignored);
  }
  bool Make() {
    std::filesystem::create_directories(mount_);
    return Shell("truncate -s 256M " + image_, log_) && Shell("mkfs.ext4 -q -F " + image_, log_) &&
           Mount();
  }
  bool Mount() { return mounted_ = Shell("mount -o loop " + image_ + " " + mount_, log_); }
  bool Unmount() {
    mounted_ = !Shell("umount " + mount_, log_);
    return !mounted_;
  }
  // The power goes: nothing more reaches the disk, and what its journal holds uncommitted is lost.
  bool Shutdown() {
    int fd = ::open(mount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    uint32_t flags = kGoingNoLogFlush;
    bool done = ::ioctl(fd, EXT4_IOC_SHUTDOWN, &flags) == 0;
    ::close(fd);
    return done;
  }
  // e2fsck's exit status: 0 clean, 1 errors corrected, more is worse.
  int Check() {
    int status = std::system(("e2fsck -fy " + image_ + " >>" + log_ + " 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  const std::string& mount() const { return mount_; }

 private:
  std::string image_;
  std::string mount_;
  std::string log_;
  bool mounted_ = false;
};

// Why the power-cut soak cannot run on this machine, or nothing.
std::string CannotRun(const std::string& work, const std::string& log) {
  if (::geteuid() != 0) return "it needs root (mkfs, mount, losetup)";
  if (::access("/dev/loop-control", F_OK) != 0)
    return "there are no loop devices (/dev/loop-control is missing, as in most containers)";
  for (const char* tool : {"mkfs.ext4", "e2fsck", "mount", "umount", "truncate"})
    if (!Shell(std::string("command -v ") + tool, log)) return std::string("no ") + tool;
  Ext4Image probe(work, "probe", log);
  if (!probe.Make()) return "an ext4 image cannot be loop-mounted here:\n" + LogTail(log);
  if (!probe.Shutdown()) return "EXT4_IOC_SHUTDOWN is refused here";
  probe.Unmount();
  return "";
}

struct PowerTally {
  int trials = 0;
  int cuts = 0;
  int finishedFirst = 0;  // runs that ended before their moment came
  int repaired = 0;       // images e2fsck had to correct
  BoardFindings findings;
};

int PowerCutSoak(const SoakOptions& o) {
  const std::string work = "/tmp/kovra-powercut-" + std::to_string(::getpid());
  std::filesystem::create_directories(work);
  const std::string log = work + ".log";
  std::string why = CannotRun(work, log);
  if (!why.empty()) {
    std::cout << "power cuts: cannot run: " << why << "\n";
    std::filesystem::remove_all(work);
    return kCannotRun;
  }
  BoardTemplate board({o.boardSeed, static_cast<int>(o.entries)});
  const char* const configurations[] = {"/BATCH", "/BATCH /Z-"};
  BoardExpectations expect[2];
  double durations[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    expect[i] = board.Reference(configurations[i]);
    Ext4Image c(work, "c", log), d(work, "d", log);
    if (!c.Make() || !d.Make()) {
      std::cout << "power cuts: cannot make the images:\n" << LogTail(log) << "\n";
      return kCannotRun;
    }
    std::unique_ptr<BoardCopy> copy = board.FreshCopyOn(c.mount(), d.mount());
    auto start = std::chrono::steady_clock::now();
    copy->RunToEnd(configurations[i]);
    durations[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::cout << "seed " << o.seed << ", board seed " << o.boardSeed << ", " << o.entries
            << " entries on two ext4 images; one run takes " << durations[0] << " s ("
            << configurations[0] << "), " << durations[1] << " s (" << configurations[1] << ")\n";
  Rng rng(o.seed);
  PowerTally tally;
  for (uint64_t trial = 0;
       static_cast<uint64_t>(tally.cuts) < o.powerCuts && trial < 3 * o.powerCuts; ++trial) {
    const int which = static_cast<int>(trial % 2);
    const double moment = rng.Fraction() * durations[which];
    Ext4Image c(work, "c", log), d(work, "d", log);
    if (!c.Make() || !d.Make()) {
      std::cout << "trial " << trial << ": cannot make the images:\n" << LogTail(log) << "\n";
      return 1;
    }
    BoardFindings findings;
    {
      std::unique_ptr<BoardCopy> copy = board.FreshCopyOn(c.mount(), d.mount());
      ::sync();  // the board was on the disk before the run, as it is on a real one
      pid_t run = kovra::testing::StartKovra(copy->Launch(configurations[which]));
      std::this_thread::sleep_for(std::chrono::duration<double>(moment));
      int status = 0;
      bool ended = ::waitpid(run, &status, WNOHANG) == run;
      // Both drives at once, as one machine loses its power.
      bool cut = !ended && c.Shutdown() && d.Shutdown();
      if (!ended) kovra::testing::WaitForKovra(run);
      ++tally.trials;
      tally.cuts += cut;
      tally.finishedFirst += ended;
      int checkC = 0, checkD = 0;
      if (!c.Unmount() || !d.Unmount() || (checkC = c.Check()) > 1 || (checkD = d.Check()) > 1 ||
          !c.Mount() || !d.Mount()) {
        std::cout << "trial " << trial << ": the images did not come back (e2fsck " << checkC
                  << ", " << checkD << "):\n"
                  << LogTail(log) << "\n";
        return 1;
      }
      tally.repaired += (checkC == 1) + (checkD == 1);
      int end = copy->RunToEnd(configurations[which]);
      findings = board.Check(*copy, expect[which]);
      if (end != 0)
        findings.problems.push_back("the completing run ended with status " + std::to_string(end));
      if (!findings.Clean())
        std::cout << "trial " << trial << ": " << configurations[which] << ", power cut at "
                  << moment << " s: " << findings.Summary(4) << "\n";
    }
    tally.findings.Add(findings);
    c.Unmount();
    d.Unmount();
  }
  const BoardFindings& f = tally.findings;
  std::cout << "power cuts " << tally.cuts << " in " << tally.trials << " trials ("
            << tally.finishedFirst << " runs ended before their moment; e2fsck corrected "
            << tally.repaired << " images)\n"
            << "uploads lost " << f.lost << ", doubled " << f.doubled << ", unlisted " << f.unlisted
            << ", torn records " << f.tornRecords << ", leftover temporaries " << f.leftovers
            << ", archives without description " << f.withoutDiz << "\n"
            << "stray entries " << f.strayEntries << ", damaged archives " << f.damaged
            << ", misplaced uploads " << f.misplaced << ", altered entries " << f.alteredEntries
            << "\n";
  std::filesystem::remove_all(work);
  std::filesystem::remove(log);
  return f.Clean() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  SoakOptions o;
  if (!ReadOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: kovra_soak [--seed N] [--kills N] [--entries N] [--board-seed N]\n"
                 "                  [--power-cuts N]\n"
                 "  defaults: a seed from the clock, 200 kills, 240 entries, board seed 7;\n"
                 "  --power-cuts N: N power cuts on ext4 images instead of the kills (root)\n");
    return 2;
  }
  return o.powerCuts > 0 ? PowerCutSoak(o) : KillSoak(o);
}
