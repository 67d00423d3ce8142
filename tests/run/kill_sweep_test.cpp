// A run killed at every file-system operation in turn, then run again to its end: the board must
// come out as a run that was never killed leaves it. The kill is an exception thrown from the
// memory file system, so everything done before it stays done and nothing after it happens.
#include <gtest/gtest.h>

#include <algorithm>

#include "run/driver.h"
#include "run/report.h"
#include "run/listformat.h"
#include "run/listwriter.h"
#include "support/fakes.h"
#include "support/lines.h"

namespace kovra {
namespace {

using testing::FakeBoard;
using testing::Lines;

struct Killed {};

std::string First(const std::string& name, const std::string& description) {
  std::string line = name;
  line.resize(34, ' ');
  return line + description;
}

std::string More(const std::string& text) {
  return std::string(34, ' ') + text;
}

// Two upload areas and three file areas, one of them sharing the first upload directory, and an
// entry for every road: moved, retained, insufficient, not found, already there.
struct SweepBoard : FakeBoard {
  explicit SweepBoard(bool links) {
    host.linksSupported = links;
    for (const char* dir : {"UP", "UP2", "GAMES", "UTILS", "KEYS"}) host.AddDirectory(dir);
    host.AddFile("KOVRA.CFG",
                 Lines({"#UP", "#UP\\FILES.LST", "#UP2", "#UP2\\FILES.LST", "GAMES",
                        "GAMES\\FILES.LST", "KEYS\\GAMES.KEY", "UTILS", "UTILS\\FILES.LST",
                        "KEYS\\UTILS.KEY", "UP", "UP\\LOCAL.LST", "KEYS\\SYSOP.KEY"}));
    host.AddFile("KEYS/GAMES.KEY", Lines({"GAME", "ARCADE"}));
    host.AddFile("KEYS/UTILS.KEY", Lines({"DISK", "BACKUP"}));
    host.AddFile("KEYS/SYSOP.KEY", Lines({"SYSOP"}));
    host.AddFile(
        "UP/FILES.LST",
        MakeRecords({First("GAME.ZIP", "An arcade game"), More("with many levels."),
                     More("Uploaded By: Ann"), First("TOOL.ZIP", "Disk backup tool"),
                     First("SYSOP.ZIP", "For the sysop"), First("ODD.ZIP", "Nothing known"),
                     First("GONE.ZIP", "Disk game"), First("DUP.ZIP", "Arcade game")}));
    host.AddFile("UP2/FILES.LST",
                 MakeRecords({First("ARC.ZIP", "Arcade classics"), First("NOTE.TXT", "A note")}));
    host.AddFile("GAMES/FILES.LST", MakeRecord(First("DUP.ZIP", "The one already here")));
    host.AddFile("GAMES/DUP.ZIP", "the old one");
    for (const char* file : {"UP/GAME.ZIP", "UP/TOOL.ZIP", "UP/SYSOP.ZIP", "UP/ODD.ZIP",
                             "UP/DUP.ZIP", "UP2/ARC.ZIP", "UP2/NOTE.TXT"})
      host.AddFile(file, std::string("bytes of ") + file);
  }
  int Sort() { return RunKovra(platform, {"/BATCH"}); }
};

// The entries of a list, each as its lines, in order of their bytes (lists gain entries in a
// different order when a run is recovered).
std::vector<std::string> Entries(const std::string& bytes) {
  std::vector<std::string> entries;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "a line without its end: " << bytes.substr(pos);
    if (end == std::string::npos) break;
    std::string line = bytes.substr(pos, end + 2 - pos);
    if (line.rfind("  ", 0) == 0 && !entries.empty()) {
      entries.back() += line;
    } else {
      entries.push_back(line);
    }
    pos = end + 2;
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool IsList(const std::string& path) {
  return path.size() > 4 && path.substr(path.size() - 4) == ".LST";
}

// What a board holds that matters: where each file lies, and each list's entries.
struct BoardState {
  std::set<std::string> files;
  std::map<std::string, std::vector<std::string>> lists;
  bool operator==(const BoardState&) const = default;
};

void PrintTo(const BoardState& s, std::ostream* os) {
  for (const std::string& f : s.files) *os << "\n  file " << f;
  for (const auto& [list, entries] : s.lists) {
    *os << "\n  list " << list << ":";
    for (const std::string& e : entries) *os << "\n    [" << e << "]";
  }
}

BoardState StateOf(const testing::MemoryFileSystem& host) {
  BoardState s;
  for (const auto& [path, bytes] : host.Snapshot()) {
    if (path == "kovra.log" || path.find("kovra.bak") != std::string::npos) continue;
    if (IsList(path)) {
      s.lists[path] = Entries(bytes);
    } else {
      s.files.insert(path);
    }
  }
  return s;
}

// The last description each archive received, by path.
std::map<std::string, std::string> LastDiz(const testing::RecordingArchives& archives) {
  std::map<std::string, std::string> last;
  for (const testing::DizWrite& w : archives.dizWrites) last[w.path] = w.diz;
  return last;
}

int OperationsOfACleanRun(bool links) {
  SweepBoard b(links);
  int ops = 0;
  b.host.hook = [&](const std::string&, const std::string&) { ++ops; };
  EXPECT_EQ(b.Sort(), kExitNormal);
  return ops;
}

void SweepKills(bool links) {
  SweepBoard clean(links);
  ASSERT_EQ(clean.Sort(), kExitNormal);
  const BoardState want = StateOf(clean.host);
  const auto wantDiz = LastDiz(clean.archives);
  const int total = OperationsOfACleanRun(links);
  ASSERT_GT(total, 50);
  for (int n = 1; n <= total; ++n) {
    SweepBoard b(links);
    int ops = 0;
    b.host.hook = [&](const std::string&, const std::string&) {
      if (++ops == n) throw Killed{};
    };
    bool killed = false;
    try {
      b.Sort();
    } catch (const Killed&) {
      killed = true;
    }
    ASSERT_TRUE(killed) << n;
    b.host.hook = nullptr;
    ASSERT_EQ(b.Sort(), kExitNormal) << "after a kill at operation " << n;
    EXPECT_EQ(StateOf(b.host), want) << "after a kill at operation " << n;
    for (const auto& [path, diz] : wantDiz) {
      auto got = LastDiz(b.archives);
      EXPECT_EQ(got[path], diz) << path << " after a kill at operation " << n;
    }
  }
}

// The Nth operation fails (once, or from then on), the run goes on as the error trap decides,
// and a clean run afterwards leaves the board as if nothing had failed.
void SweepFaults(bool links, bool forGood) {
  SweepBoard clean(links);
  ASSERT_EQ(clean.Sort(), kExitNormal);
  const BoardState want = StateOf(clean.host);
  const int total = OperationsOfACleanRun(links);
  for (int n = 1; n <= total; ++n) {
    SweepBoard b(links);
    int ops = 0;
    b.host.hook = [&](const std::string& op, const std::string& path) {
      ++ops;
      if (ops == n || (forGood && ops > n)) throw RunError("cannot " + op, path, "injected");
    };
    int status = b.Sort();
    // A board whose state cannot be checked or made is refused before anything of it moves.
    ASSERT_TRUE(status == kExitNormal || status == kExitAborted || status == kExitUsage ||
                status == kExitFailures)
        << n;
    b.host.hook = nullptr;
    b.clock.seconds += 60;
    ASSERT_EQ(b.Sort(), kExitNormal) << "after a failure at operation " << n;
    EXPECT_EQ(StateOf(b.host), want) << "after a failure at operation " << n;
  }
}

TEST(FailureSweepTest, OneFailureAnywhereIsMadeGoodByTheNextRun) {
  SweepFaults(true, false);
  SweepFaults(false, false);
}

TEST(FailureSweepTest, FailuresFromAnyPointOnAreMadeGoodByTheNextRun) {
  SweepFaults(true, true);
  SweepFaults(false, true);
}

TEST(KillSweepTest, EveryKillIsFinishedByTheNextRunWithLinks) {
  SweepKills(true);
}

TEST(KillSweepTest, EveryKillIsFinishedByTheNextRunWithCopies) {
  SweepKills(false);
}

}  // namespace
}  // namespace kovra
