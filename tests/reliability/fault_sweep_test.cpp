// Every file-system operation of a run made to fail in turn, over the memory file system: a
// small board is sorted with its Nth operation failing (once, or from then on), for every N of a
// clean run, then sorted again without faults; then nothing may be lost, doubled, unlisted or
// left behind. The run may end with "Excessive errors! Aborting!"; the board must survive it.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "run/driver.h"
#include "run/report.h"
#include "run/listformat.h"
#include "support/boardcheck.h"
#include "support/fakes.h"
#include "support/lines.h"

namespace kovra {
namespace {

using testing::ArchiveState;
using testing::BoardExpectations;
using testing::BoardFindings;
using testing::BoardLayout;
using testing::FakeBoard;
using testing::Lines;

std::string Record(std::string line) {
  line.resize(76, ' ');
  return line + "\r\n";
}

std::string Records(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += Record(line);
  return text;
}

std::string First(const std::string& name, const std::string& description) {
  std::string head = name;
  head.resize(34, ' ');
  return head + description;
}

std::string More(const std::string& text) {
  return std::string(34, ' ') + text;
}

// Two upload areas and three areas, the last of which keeps its files in UP1 (LOCAL.LST).
// Each entry takes another road: moved (GAME.ZIP, DISK.ZIP, NOTES.TXT, BBS.ZIP into UP1),
// retained (SYSOP.ZIP), insufficient (MYSTERY.ZIP), not found (GONE.ZIP), already there
// (DUPE.ZIP, whose namesake is listed in UTILS).
struct SweepBoard : FakeBoard {
  SweepBoard() {
    for (const char* dir : {"UP1", "UP2", "GAMES", "UTILS", "KEYS"}) host.AddDirectory(dir);
    host.AddFile("KOVRA.CFG",
                 Lines({"#UP1", "#UP1\\FILES.LST", "#UP2", "#UP2\\FILES.LST", "GAMES",
                        "GAMES\\FILES.LST", "KEYS\\GAMES.KEY", "UTILS", "UTILS\\FILES.LST",
                        "KEYS\\UTILS.KEY", "UP1", "UP1\\LOCAL.LST", "KEYS\\LOCAL.KEY"}));
    host.AddFile("KEYS/GAMES.KEY", Lines({"GAME", "ARCADE", "SHOOTER"}));
    host.AddFile("KEYS/UTILS.KEY", Lines({"DISK", "BACKUP"}));
    host.AddFile("KEYS/LOCAL.KEY", Lines({"SYSOP", "DOOR"}));
    host.AddFile("UP1/FILES.LST",
                 Records({First("GAME.ZIP", "An arcade shooter game with"), More("fifty levels"),
                          More("Uploaded By: Jane Miller"), First("SYSOP.ZIP", "A door for sysops"),
                          First("MYSTERY.ZIP", "Nothing much to say"),
                          First("GONE.ZIP", "A disk tool that never came"),
                          First("DUPE.ZIP", "Disk backup, the second time")}));
    host.AddFile("UP2/FILES.LST",
                 Records({First("DISK.ZIP", "Disk backup in one pass"), More("and a restore"),
                          First("BBS.ZIP", "Door list for the sysop"),
                          First("NOTES.TXT", "Notes on disk backup")}));
    for (const char* name : {"GAME.ZIP", "SYSOP.ZIP", "MYSTERY.ZIP", "DUPE.ZIP"})
      host.AddFile(std::string("UP1/") + name, std::string("bytes of ") + name);
    for (const char* name : {"DISK.ZIP", "BBS.ZIP", "NOTES.TXT"})
      host.AddFile(std::string("UP2/") + name, std::string("bytes of ") + name);
    host.AddFile("UTILS/DUPE.ZIP", "the first DUPE.ZIP");
    host.AddFile("UTILS/FILES.LST", Records({First("DUPE.ZIP", "Disk backup, the first")}));
    // FILE_ID.DIZ writes are recorded apart from the file system: mark where each one falls.
    archives.failPut = [this] { dizMarks.push_back(host.journal.size()); };
  }

  int Sort() { return RunKovra(platform, {"/BATCH"}); }

  std::vector<size_t> dizMarks;  // the journal's length at each FILE_ID.DIZ write
};

BoardLayout SweepLayout() {
  BoardLayout layout;
  layout.areas = {{"UP1", "UP1/FILES.LST"},
                  {"UP2", "UP2/FILES.LST"},
                  {"GAMES", "GAMES/FILES.LST"},
                  {"UTILS", "UTILS/FILES.LST"},
                  {"UP1", "UP1/LOCAL.LST"}};
  layout.runFiles = {"kovra.log"};
  return layout;
}

std::map<std::string, std::multiset<std::string>> SweepHomes() {
  return {{"GAME.ZIP", {"GAMES"}},        {"SYSOP.ZIP", {"UP1"}},  {"MYSTERY.ZIP", {"UP1"}},
          {"DUPE.ZIP", {"UP1", "UTILS"}}, {"DISK.ZIP", {"UTILS"}}, {"BBS.ZIP", {"UP1"}},
          {"NOTES.TXT", {"UTILS"}}};
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The paths that hold a FILE_ID.DIZ at the end: each write replayed at its place among the
// renames, links and removals of the journal, which carry it along or take it away.
std::set<std::string> DescribedPaths(const SweepBoard& b) {
  std::set<std::string> described = {"UTILS/DUPE.ZIP"};  // described before any run
  size_t mark = 0;
  for (size_t at = 0; at <= b.host.journal.size(); ++at) {
    for (; mark < b.dizMarks.size() && b.dizMarks[mark] == at; ++mark)
      described.insert(b.archives.dizWrites[mark].path);
    if (at == b.host.journal.size()) break;
    std::vector<std::string> w = Words(b.host.journal[at]);
    bool had = described.count(w[1]) != 0;
    if (w[0] == "rename") {
      described.erase(w[1]);
      if (had) described.insert(w[2]);
      if (!had) described.erase(w[2]);
    } else if (w[0] == "link" && had) {
      described.insert(w[2]);
    } else if (w[0] == "remove" || w[0] == "create") {
      described.erase(w[1]);
    }
  }
  return described;
}

BoardFindings CheckSweepBoard(const SweepBoard& b, const testing::BoardTree& before,
                              const BoardExpectations& expect) {
  std::set<std::string> described = DescribedPaths(b);
  testing::BoardTree after = b.host.Snapshot();
  auto probe = [&](const std::string& path) -> std::optional<ArchiveState> {
    if (path.size() < 4 || path.substr(path.size() - 4) != ".ZIP") return std::nullopt;
    std::string name = path.substr(path.rfind('/') + 1);
    bool sound = false;  // the bytes of some upload of that name, whole
    for (const auto& [origin, bytes] : before)
      sound = sound || (origin.substr(origin.rfind('/') + 1) == name && bytes == after.at(path));
    return ArchiveState{sound, described.count(path) != 0};
  };
  return CheckBoard(SweepLayout(), before, after, expect, probe);
}

// What a clean run leaves: the lists after a second run give the entries all runs must write.
BoardExpectations SweepExpectations() {
  SweepBoard b;
  b.Sort();
  b.Sort();
  BoardExpectations expect;
  expect.homes = SweepHomes();
  expect.entries = testing::EntriesByHome(SweepLayout(), b.host.Snapshot());
  expect.requireDiz = true;
  return expect;
}

struct SweepVariant {
  const char* name;
  bool forGood;         // every operation from the Nth on fails, not the Nth alone
  double clockSeconds;  // 12:00 has the trap retry the first failure; 00:00:01 passes it over
  bool links;           // false: the file system cannot link, so every move copies
};

void PrintTo(const SweepVariant& v, std::ostream* os) {
  *os << v.name;
}

// A board for one variant: the clock set, links on or off, and the operations counted.
struct FaultedBoard : SweepBoard {
  FaultedBoard(const SweepVariant& v, int failAt) {
    clock.seconds = v.clockSeconds;
    host.linksSupported = v.links;
    host.hook = [this, v, failAt](const std::string& op, const std::string& path) {
      ++operations;
      if (operations == failAt) failed = op + " " + path;
      if (operations == failAt || (v.forGood && failAt > 0 && operations > failAt))
        throw RunError("cannot " + op, path, "Input/output error");
    };
  }
  int operations = 0;
  std::string failed;  // the operation that failed first
};

int OperationsOfACleanRun(const SweepVariant& v) {
  FaultedBoard b(v, 0);
  EXPECT_EQ(b.Sort(), kExitNormal);
  return b.operations;
}

class FaultSweepTest : public ::testing::TestWithParam<SweepVariant> {};

TEST_P(FaultSweepTest, NothingLostOrDoubled) {
  const SweepVariant& v = GetParam();
  const BoardExpectations expect = SweepExpectations();
  const testing::BoardTree before = SweepBoard().host.Snapshot();
  const int operations = OperationsOfACleanRun(v);
  int aborted = 0;
  BoardFindings all;
  for (int n = 1; n <= operations; ++n) {
    FaultedBoard b(v, n);
    int status = b.Sort();
    aborted += status == kExitAborted;
    b.host.hook = nullptr;
    int clean = b.Sort();
    BoardFindings findings = CheckSweepBoard(b, before, expect);
    if (clean != kExitNormal)
      findings.problems.push_back("the clean run ended with " + std::to_string(clean));
    EXPECT_TRUE(findings.Clean()) << "operation " << n << " (" << b.failed << ") failing, the run "
                                  << "ended with " << status << ": " << findings.Summary();
    all.Add(findings);
  }
  std::cout << v.name << ": " << operations << " operations failed in turn, " << aborted
            << " runs aborted; " << all.Summary(0) << "\n";
}

std::string VariantName(const ::testing::TestParamInfo<SweepVariant>& p) {
  return p.param.name;
}

// The first failure of a run is retried: a retried read must not take bytes twice or lose any.
INSTANTIATE_TEST_SUITE_P(Retried, FaultSweepTest,
                         ::testing::Values(SweepVariant{"Once", false, 12 * 3600.0, true},
                                           SweepVariant{"CopyOnce", false, 12 * 3600.0, false}),
                         VariantName);

// Just after midnight the trap passes the failure over at once: the run goes on without the step.
INSTANTIATE_TEST_SUITE_P(PassedOver, FaultSweepTest,
                         ::testing::Values(SweepVariant{"Once", false, 1.0, true},
                                           SweepVariant{"CopyOnce", false, 1.0, false}),
                         VariantName);

// From the Nth operation on everything fails, so the run ends with "Excessive errors! Aborting!"
// wherever it is, a move half done included.
INSTANTIATE_TEST_SUITE_P(ForGood, FaultSweepTest,
                         ::testing::Values(SweepVariant{"Retried", true, 12 * 3600.0, true},
                                           SweepVariant{"PassedOver", true, 1.0, true},
                                           SweepVariant{"CopyRetried", true, 12 * 3600.0, false},
                                           SweepVariant{"CopyPassedOver", true, 1.0, false}),
                         VariantName);

}  // namespace
}  // namespace kovra
