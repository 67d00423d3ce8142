// Every file-system operation of a run made to go wrong in turn, over the memory file system: a
// small board is sorted with its Nth operation failing (once, or from then on), killed there or
// the power cut there (the disk reverts to what was synced), for every N of a clean run; then it
// is sorted again to its end. The same driver cuts the power at named steps of a run and of the
// recovery after it, and with a seed keeps a random part of what was never synced. Then nothing may
// be lost, doubled, unlisted, torn or left behind, and the entries must equal those of a run
// nothing disturbed. A failing run may end with "Excessive errors! Aborting!"; the board must
// survive it.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <sstream>

#include "run/driver.h"
#include "run/listformat.h"
#include "run/report.h"
#include "support/boardcheck.h"
#include "support/crashfs.h"
#include "support/fakes.h"
#include "support/lines.h"
#include "support/rng.h"

namespace kovra {
namespace {

using testing::ArchiveState;
using testing::BoardExpectations;
using testing::BoardFindings;
using testing::BoardLayout;
using testing::CrashFileSystem;
using testing::FakeBoard;
using testing::Lines;
using testing::PowerCut;

struct Killed {};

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
// retained (SYSOP.ZIP), insufficient (MYSTERY.ZIP in UP1, NOTE.TXT in UP2), not found
// (GONE.ZIP), already there (DUPE.ZIP, whose namesake is listed in UTILS). The host file system
// is the power-cut model over the memory one, which passes everything on until a cut. With /ADD,
// STRAY.TXT lies in UP2 without an entry, and SYSOP.ZIP, once retained, in UP1 without one in
// UP1's own list.
struct SweepBoard : FakeBoard {
  explicit SweepBoard(bool links, bool addUnlisted = false) : add(addUnlisted) {
    host.linksSupported = links;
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
    host.AddFile(
        "UP2/FILES.LST",
        Records({First("DISK.ZIP", "Disk backup in one pass"), More("and a restore"),
                 First("BBS.ZIP", "Door list for the sysop"),
                 First("NOTES.TXT", "Notes on disk backup"), First("NOTE.TXT", "A note")}));
    for (const char* name : {"GAME.ZIP", "SYSOP.ZIP", "MYSTERY.ZIP", "DUPE.ZIP"})
      host.AddFile(std::string("UP1/") + name, std::string("bytes of ") + name);
    for (const char* name : {"DISK.ZIP", "BBS.ZIP", "NOTES.TXT", "NOTE.TXT"})
      host.AddFile(std::string("UP2/") + name, std::string("bytes of ") + name);
    if (add) host.AddFile("UP2/STRAY.TXT", "bytes of STRAY.TXT");
    host.AddFile("UTILS/DUPE.ZIP", "the first DUPE.ZIP");
    host.AddFile("UTILS/FILES.LST", Records({First("DUPE.ZIP", "Disk backup, the first")}));
    // FILE_ID.DIZ writes are recorded apart from the file system: mark where each one falls.
    archives.failPut = [this] { dizMarks.push_back(host.journal.size()); };
    disk.SettleAll();
  }

  int Sort() {
    return RunKovra(onDisk, add ? std::vector<std::string>{"/BATCH", "/ADD"}
                                : std::vector<std::string>{"/BATCH"});
  }

  bool add;
  CrashFileSystem disk{host};
  DosFs diskFs{disk,
               [this](const std::string& name) -> std::optional<std::string> {
                 auto it = env.find(name);
                 if (it == env.end()) return std::nullopt;
                 return it->second;
               },
               [this](const std::string& line) { warnings.push_back(line); }};
  Platform onDisk{diskFs, clock, stop, archives, views, commands, [this](const std::string& name) {
                    return Env(name);
                  }};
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

std::map<std::string, std::multiset<std::string>> SweepHomes(bool add) {
  std::map<std::string, std::multiset<std::string>> homes = {
      {"GAME.ZIP", {"GAMES"}},        {"SYSOP.ZIP", {"UP1"}},  {"MYSTERY.ZIP", {"UP1"}},
      {"DUPE.ZIP", {"UP1", "UTILS"}}, {"DISK.ZIP", {"UTILS"}}, {"BBS.ZIP", {"UP1"}},
      {"NOTES.TXT", {"UTILS"}},       {"NOTE.TXT", {"UP2"}}};
  if (add) homes["STRAY.TXT"] = {"UP2"};
  return homes;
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

bool IsList(const std::string& path) {
  return path.size() > 4 && path.substr(path.size() - 4) == ".LST";
}

bool InState(const std::string& path) {
  return path.rfind("kovra.state/", 0) == 0;
}

// The entries of a list, each as its lines, in order of their bytes (lists gain entries in a
// different order when a run is recovered).
std::vector<std::string> SortedEntries(const std::string& bytes) {
  std::vector<std::string> entries;
  for (testing::ListEntry& e : testing::ScanList(bytes).entries) {
    std::string joined;
    for (const std::string& line : e.lines) joined += line + "\r\n";
    entries.push_back(std::move(joined));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// What a board holds that matters: where each file lies, and each list's entries.
struct BoardState {
  std::set<std::string> files;
  std::map<std::string, std::vector<std::string>> lists;
};

BoardState StateOf(const testing::BoardTree& tree, bool withState) {
  BoardState s;
  for (const auto& [path, bytes] : tree) {
    if (path == "kovra.log" || path.find("kovra.bak") != std::string::npos) continue;
    if (!withState && InState(path)) continue;
    if (IsList(path)) {
      s.lists[path] = SortedEntries(bytes);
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

enum class Fault {
  FailOnce,     // the Nth operation fails with an I/O error
  FailForGood,  // every operation from the Nth on fails
  Kill,         // the process dies before the Nth operation; what it did stays done
  PowerCut,     // the power goes before the Nth operation: the disk keeps what was synced
};

struct SweepVariant {
  const char* name;
  Fault fault;
  bool links;                         // false: the file system cannot link, so every move copies
  double clockSeconds = 12 * 3600.0;  // 12:00 retries the first failure; 00:00:01 passes it over
  int seeds = 0;     // power cuts: this many seeded cuts per operation, which keep unsynced parts
  bool add = false;  // the runs list the uploads that no entry names (/ADD)
};

void PrintTo(const SweepVariant& v, std::ostream* os) {
  *os << v.name;
}

// Where a run that nothing disturbed leaves the board, for the links or copies setting.
struct Reference {
  explicit Reference(bool links, bool add = false) {
    SweepBoard b(links, add);
    int first = b.Sort();
    EXPECT_EQ(first, kExitNormal);
    withState = StateOf(b.host.Snapshot(), true);
    withoutState = StateOf(b.host.Snapshot(), false);
    diz = LastDiz(b.archives);
    EXPECT_EQ(b.Sort(), kExitNormal);
    expect.homes = SweepHomes(add);
    expect.entries = testing::EntriesByHome(SweepLayout(), b.host.Snapshot());
    before = SweepBoard(links, add).host.Snapshot();
  }
  BoardState withState;
  BoardState withoutState;
  std::map<std::string, std::string> diz;
  BoardExpectations expect;
  testing::BoardTree before;
};

// One disturbance: at which operation of which run, and how a power cut treats the unsynced.
struct Cut {
  int at = 0;                    // operation number, from 1
  std::optional<uint64_t> seed;  // power cuts: keep a random part of the unsynced changes
  std::string before;  // else the first operation that starts so ("rename UP1/temp.kvr") ...
  int past = 0;        // ... or the one this many operations after it
};

// Counts the operations of a run and disturbs the one numbered `at`; `what` names it.
void Arm(SweepBoard& b, Fault fault, const Cut& cut, std::string& what, int& operations) {
  operations = 0;
  b.host.hook = [&b, fault, at = cut.at, before = cut.before, past = cut.past, &what, &operations](
                    const std::string& op, const std::string& path) mutable {
    ++operations;
    if (at == 0 && !before.empty() && (op + " " + path).rfind(before, 0) == 0)
      at = operations + past;
    if (operations == at) what = op + " " + path;
    if (at <= 0) return;
    switch (fault) {
      case Fault::FailOnce:
        if (operations == at) throw RunError("cannot " + op, path, "Input/output error");
        break;
      case Fault::FailForGood:
        if (operations >= at) throw RunError("cannot " + op, path, "Input/output error");
        break;
      case Fault::Kill:
        if (operations == at) throw Killed{};
        break;
      case Fault::PowerCut:
        if (operations == at) {
          b.disk.PowerOff();
          throw PowerCut{};
        }
        break;
    }
  };
}

constexpr int kDied = -1;

// Runs Kovra with the fault armed; kDied when it was killed or lost its power.
int DisturbedRun(SweepBoard& b, Fault fault, const Cut& cut, std::string& what, int& operations) {
  Arm(b, fault, cut, what, operations);
  int status = kDied;
  try {
    status = b.Sort();
  } catch (const Killed&) {
  } catch (const PowerCut&) {
  }
  b.host.hook = nullptr;
  if (status == kDied && fault == Fault::PowerCut) b.disk.Restart(cut.seed);
  return status;
}

void CompareState(const BoardState& got, const BoardState& want, BoardFindings& f) {
  for (const std::string& file : want.files)
    if (!got.files.count(file)) f.problems.push_back("missing against a clean run: " + file);
  for (const std::string& file : got.files)
    if (!want.files.count(file)) f.problems.push_back("not left by a clean run: " + file);
  for (const auto& [list, entries] : want.lists) {
    auto it = got.lists.find(list);
    if (it == got.lists.end()) {
      f.problems.push_back(list + ": missing");
    } else if (it->second != entries) {
      f.problems.push_back(list + ": " + std::to_string(it->second.size()) +
                           " entries unlike a clean run's " + std::to_string(entries.size()));
    }
  }
}

// The board after its runs, against a run that nothing disturbed.
BoardFindings CheckSweepBoard(const SweepBoard& b, const Reference& ref, Fault fault) {
  const bool reverted = fault == Fault::PowerCut;  // the journal of operations no longer tells
  std::set<std::string> described = DescribedPaths(b);
  testing::BoardTree after = b.host.Snapshot();
  auto probe = [&](const std::string& path) -> std::optional<ArchiveState> {
    if (path.size() < 4 || path.substr(path.size() - 4) != ".ZIP") return std::nullopt;
    std::string name = path.substr(path.rfind('/') + 1);
    bool sound = false;  // the bytes of some upload of that name, whole
    for (const auto& [origin, bytes] : ref.before)
      sound = sound || (origin.substr(origin.rfind('/') + 1) == name && bytes == after.at(path));
    return ArchiveState{sound, reverted || described.count(path) != 0};
  };
  BoardExpectations expect = ref.expect;
  expect.requireDiz = !reverted;
  BoardFindings f = CheckBoard(SweepLayout(), ref.before, after, expect, probe);
  // Kovra's state at rest must be as a clean run leaves it, but a power cut may leave it older.
  CompareState(StateOf(after, !reverted), reverted ? ref.withoutState : ref.withState, f);
  if (fault == Fault::Kill || fault == Fault::PowerCut) {
    std::map<std::string, std::string> got = LastDiz(b.archives);
    for (const auto& [path, diz] : ref.diz)
      if (got[path] != diz) f.problems.push_back(path + ": not the description a clean run writes");
  }
  return f;
}

int OperationsOfACleanRun(bool links, bool add) {
  SweepBoard b(links, add);
  std::string what;
  int operations = 0;
  Arm(b, Fault::FailOnce, Cut{}, what, operations);
  EXPECT_EQ(b.Sort(), kExitNormal);
  return operations;
}

// What one trial saw: the disturbed runs, the run that finished the board, and the findings.
struct Trial {
  std::string story;
  BoardFindings findings;
};

// Disturbs a fresh board at `first`, and for a power cut its recovery at `second` if given, then
// sorts it to its end and checks it.
Trial RunTrial(const SweepVariant& v, const Reference& ref, const Cut& first,
               const std::optional<Cut>& second) {
  SweepBoard b(v.links, v.add);
  b.clock.seconds = v.clockSeconds;
  Trial t;
  std::string what;
  int operations = 0;
  int status = DisturbedRun(b, v.fault, first, what, operations);
  std::ostringstream story;
  story << v.name << ": operation " << (first.at ? first.at : operations) << " (" << what << ")";
  if (first.seed) story << " seed " << *first.seed;
  story << ", the run " << (status == kDied ? "died" : "ended with " + std::to_string(status));
  bool dies = v.fault == Fault::Kill || v.fault == Fault::PowerCut;
  if (dies != (status == kDied)) t.findings.problems.push_back("the fault did not happen as meant");
  if (!dies && status != kExitNormal && status != kExitAborted && status != kExitUsage &&
      status != kExitFailures)
    t.findings.problems.push_back("the disturbed run ended with " + std::to_string(status));
  if (second) {
    status = DisturbedRun(b, v.fault, *second, what, operations);
    story << "; recovery cut at " << (second->at ? second->at : operations) << " (" << what << ")";
    if (second->seed) story << " seed " << *second->seed;
    if (status != kDied) story << " ended with " << status;
  }
  b.clock.seconds += 60;
  int clean = b.Sort();
  if (clean != kExitNormal)
    t.findings.problems.push_back("the clean run ended with " + std::to_string(clean));
  BoardFindings board = CheckSweepBoard(b, ref, v.fault);
  t.findings.Add(board);
  t.story = story.str();
  return t;
}

// Gathers trials: prints the first few that fail in full, and the figures over all.
struct Tally {
  int trials = 0;
  int failed = 0;
  std::vector<std::string> firstFailures;
  BoardFindings all;
  void Add(const Trial& t) {
    ++trials;
    all.Add(t.findings);
    if (t.findings.Clean()) return;
    ++failed;
    if (firstFailures.size() < 6) firstFailures.push_back(t.story + ": " + t.findings.Summary(8));
  }
  void Report(const std::string& what) {
    std::cout << what << ": " << trials << " trials, " << failed << " failed; " << all.Summary(0)
              << "\n";
    std::string failures;
    for (const std::string& f : firstFailures) failures += "\n" + f;
    EXPECT_EQ(failed, 0) << what << failures;
  }
};

class SweepTest : public ::testing::TestWithParam<SweepVariant> {};

TEST_P(SweepTest, NothingLostDoubledOrTorn) {
  const SweepVariant& v = GetParam();
  const Reference ref(v.links, v.add);
  const int operations = OperationsOfACleanRun(v.links, v.add);
  ASSERT_GT(operations, 50);
  Tally tally;
  for (int n = 1; n <= operations; ++n) {
    tally.Add(RunTrial(v, ref, Cut{n, std::nullopt, "", 0}, std::nullopt));
    for (int s = 1; s <= v.seeds; ++s)
      tally.Add(RunTrial(v, ref, Cut{n, static_cast<uint64_t>(n) * 1000 + s, "", 0}, std::nullopt));
  }
  tally.Report(std::string(v.name) + ", " + std::to_string(operations) + " operations");
}

std::string VariantName(const ::testing::TestParamInfo<SweepVariant>& p) {
  return p.param.name;
}

// The first failure of a run is retried: a retried read must not take bytes twice or lose any.
// Just after midnight the trap passes the failure over at once: the run goes on without the step.
INSTANTIATE_TEST_SUITE_P(FailOnce, SweepTest,
                         ::testing::Values(SweepVariant{"Retried", Fault::FailOnce, true},
                                           SweepVariant{"CopyRetried", Fault::FailOnce, false},
                                           SweepVariant{"PassedOver", Fault::FailOnce, true, 1.0},
                                           SweepVariant{"CopyPassedOver", Fault::FailOnce, false,
                                                        1.0}),
                         VariantName);

// From the Nth operation on everything fails, so the run ends with "Excessive errors! Aborting!"
// wherever it is, a move half done included.
INSTANTIATE_TEST_SUITE_P(
    ForGood, SweepTest,
    ::testing::Values(SweepVariant{"Retried", Fault::FailForGood, true},
                      SweepVariant{"PassedOver", Fault::FailForGood, true, 1.0},
                      SweepVariant{"CopyRetried", Fault::FailForGood, false},
                      SweepVariant{"CopyPassedOver", Fault::FailForGood, false, 1.0}),
    VariantName);

INSTANTIATE_TEST_SUITE_P(Kill, SweepTest,
                         ::testing::Values(SweepVariant{"Links", Fault::Kill, true},
                                           SweepVariant{"Copies", Fault::Kill, false}),
                         VariantName);

// Uploads that no entry names are listed before their area is sorted: whatever goes wrong in the
// middle of that, each is listed once in the end.
INSTANTIATE_TEST_SUITE_P(
    Add, SweepTest,
    ::testing::Values(SweepVariant{"Retried", Fault::FailOnce, true, 12 * 3600.0, 0, true},
                      SweepVariant{"ForGood", Fault::FailForGood, true, 1.0, 0, true},
                      SweepVariant{"Kill", Fault::Kill, true, 12 * 3600.0, 0, true},
                      SweepVariant{"PowerCut", Fault::PowerCut, true, 12 * 3600.0, 0, true},
                      SweepVariant{"CopiesPowerCut", Fault::PowerCut, false, 12 * 3600.0, 0, true}),
    VariantName);

// The disk keeps only what was synced when the power went, at every operation; in the seeded
// variants also a random part of the rest (four seeds per operation).
INSTANTIATE_TEST_SUITE_P(
    PowerCut, SweepTest,
    ::testing::Values(SweepVariant{"Links", Fault::PowerCut, true},
                      SweepVariant{"Copies", Fault::PowerCut, false},
                      SweepVariant{"SeededLinks", Fault::PowerCut, true, 12 * 3600.0, 4},
                      SweepVariant{"SeededCopies", Fault::PowerCut, false, 12 * 3600.0, 4}),
    VariantName);

// The power goes at a named step, as the next area begins and just before an area ends: what the
// journal says is done must be on the disk, lists made anew and temp.kvr gone included.
TEST(PowerCutTest, WhatTheJournalCallsDoneSurvivesTheCut) {
  struct Case {
    bool links;
    const char* before;
  };
  for (const Case& c : {Case{true, "rename UP2/FILES.LST"}, Case{false, "rename UP2/FILES.LST"},
                        Case{true, "rename UP1/temp.kvr"}, Case{false, "rename UP1/temp.kvr"}}) {
    SweepVariant v{c.links ? "Links" : "Copies", Fault::PowerCut, c.links};
    Trial t = RunTrial(v, Reference(c.links), Cut{0, std::nullopt, c.before, 0}, std::nullopt);
    EXPECT_TRUE(t.findings.Clean()) << t.story << ": " << t.findings.Summary();
  }
}

// A disk may keep a journal record written after the last sync: the lists it counts as written,
// made anew in this run, must be on the disk by then, or their entries are listed nowhere.
TEST(PowerCutTest, ListsMadeAnewOutliveAJournalRecordKeptWithoutASync) {
  for (bool links : {true, false}) {
    SweepVariant v{links ? "Links" : "Copies", Fault::PowerCut, links};
    const Reference ref(links);
    for (uint64_t seed = 1; seed <= 16; ++seed) {
      Trial t = RunTrial(v, ref, Cut{0, seed, "rename UP1/temp.kvr", 0}, std::nullopt);
      EXPECT_EQ(t.findings.unlisted + t.findings.lost, 0)
          << t.story << ": " << t.findings.Summary();
    }
  }
}

// A recovery that puts the untouched list back, cut just after it says the area is at rest: the
// list must be back on the disk by then, or the next run finds neither it nor a journal that
// knows temp.kvr, and every entry of the area is listed nowhere.
TEST(PowerCutTest, ARecoveryCutAfterItsLastWordKeepsTheList) {
  for (bool links : {true, false}) {
    SweepVariant v{links ? "Links" : "Copies", Fault::PowerCut, links};
    Trial t = RunTrial(v, Reference(links), Cut{0, std::nullopt, "open UP1/temp.kvr", 0},
                       Cut{0, std::nullopt, "sync kovra.state/", 1});
    EXPECT_TRUE(t.findings.Clean()) << t.story << ": " << t.findings.Summary();
  }
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// A second cut during the recovery of a first, in the merge of the left-over list: the lists the
// journal's steps wrote and the names its moves made and removed must be on the disk before the
// merge is recorded, or the next run finds a journal that says they are done and they are not.
TEST(PowerCutTest, ACutInTheRecoveryOfACutLosesAndDoublesNothing) {
  struct Case {
    bool links;
    const char* first;
    const char* second;
  };
  for (const Case& c : {Case{true, "sync GAMES", "open UP1/FILES.LST"},
                        Case{false, "sync GAMES/FILES.LST", "open UP1/FILES.LST"},
                        Case{false, "sync GAMES/FILES.LST", "write UP1/FILES.LST"}}) {
    SweepVariant v{c.links ? "Links" : "Copies", Fault::PowerCut, c.links};
    Trial t = RunTrial(v, Reference(c.links), Cut{0, std::nullopt, c.first, 0},
                       Cut{0, std::nullopt, c.second, 0});
    EXPECT_TRUE(t.findings.Clean()) << t.story << ": " << t.findings.Summary();
  }
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// A cut that keeps part of what was never synced: an append to a file area's list that reached
// the disk in part (whole, in its first sectors, or as zeros) while the journal lost the record
// of it. The list must come back to whole records that name what lies in the area.
TEST(PowerCutTest, AppendsKeptWithoutTheirRecordsAreCutBack) {
  struct Case {
    bool links;
    const char* before;
    uint64_t seed;
  };
  for (const Case& c :
       {Case{true, "sync GAMES/FILES.LST", 150003}, Case{true, "list UP2", 232001},
        Case{true, "sync UTILS/FILES.LST", 245002}, Case{false, "sync UP1/FILES.LST", 168003}}) {
    SweepVariant v{c.links ? "Links" : "Copies", Fault::PowerCut, c.links};
    Trial t = RunTrial(v, Reference(c.links), Cut{0, c.seed, c.before, 0}, std::nullopt);
    EXPECT_TRUE(t.findings.Clean()) << t.story << ": " << t.findings.Summary();
  }
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// The operations of the run after a first cut that belong to a recovery: each upload area's
// before its list is renamed to temp.kvr (all of them when it never is).
std::vector<int> RecoveryOperations(const SweepVariant& v, const Cut& first) {
  SweepBoard b(v.links);
  b.clock.seconds = v.clockSeconds;
  std::string what;
  int operations = 0;
  DisturbedRun(b, v.fault, first, what, operations);
  std::vector<std::string> ops;
  b.host.hook = [&ops](const std::string& op, const std::string& path) {
    ops.push_back(op + " " + path);
  };
  b.Sort();
  b.host.hook = nullptr;
  std::vector<int> recovery;
  bool inRecovery = true;
  for (size_t n = 0; n < ops.size(); ++n) {
    if (ops[n].rfind("rename UP1/FILES.LST", 0) == 0 ||
        ops[n].rfind("rename UP2/FILES.LST", 0) == 0)
      inRecovery = false;
    if (ops[n].rfind("rename UP1/temp.kvr", 0) == 0) inRecovery = true;  // area 1 ends
    if (inRecovery) recovery.push_back(static_cast<int>(n) + 1);
  }
  return recovery;
}

// Two cuts in a row: a first at a random operation of a run, then a second at a random operation
// of the recovery in the run after it, half of them keeping a random part of what was never synced.
// A few of them here, from a fixed seed; KOVRA_TWO_CUTS and KOVRA_TWO_CUTS_SEED sweep more.
TEST(PowerCutTest, TwoCutsInARowLoseAndDoubleNothing) {
  const uint64_t seed = testing::SeedFrom("KOVRA_TWO_CUTS_SEED", 20261225);
  const int trials = testing::CountFrom("KOVRA_TWO_CUTS", 150);
  for (bool links : {true, false}) {
    SweepVariant v{links ? "Links" : "Copies", Fault::PowerCut, links};
    const Reference ref(links);
    const int operations = OperationsOfACleanRun(links, false);
    testing::Rng rng(seed + (links ? 1 : 0));
    Tally tally;
    for (int t = 0; t < trials; ++t) {
      bool seeded = rng.Chance(50);
      Cut first{1 + static_cast<int>(rng.Below(static_cast<size_t>(operations))), std::nullopt, "",
                0};
      if (seeded) first.seed = rng.Next();
      const std::vector<int> recovery = RecoveryOperations(v, first);
      if (recovery.empty()) continue;
      Cut second{recovery[rng.Below(recovery.size())], std::nullopt, "", 0};
      if (seeded) second.seed = rng.Next();
      tally.Add(RunTrial(v, ref, first, second));
    }
    tally.Report(std::string("two cuts, ") + v.name + ", seed " + std::to_string(seed));
  }
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

int EntriesNamed(const testing::BoardTree& tree, const std::string& name) {
  int n = 0;
  for (const auto& [path, bytes] : tree)
    if (IsList(path) && path.find("kovra.bak") == std::string::npos)
      for (const testing::ListEntry& e : testing::ScanList(bytes).entries)
        n += !e.lines.empty() && e.lines.front().rfind(name + " ", 0) == 0;
  return n;
}

// A board program adds an entry to the upload list that Kovra made anew, and flushes it, while
// Kovra's own appends there are not yet on the disk; then the power goes. The recovery takes
// back what nothing accounts for of Kovra's, but the board program's entry stays, listed once.
TEST(PowerCutTest, AnEntryABoardProgramAddedToTheNewListSurvives) {
  for (bool links : {true, false}) {
    SweepBoard b(links);
    b.host.AddFile("UP1/NEW.ZIP", "bytes of NEW.ZIP");
    b.disk.SettleAll();
    const std::string entry = Record(First("NEW.ZIP", "Arrived during the sort"));
    bool kovraWrote = false, added = false, board = false;
    b.host.hook = [&](const std::string& op, const std::string& path) {
      if (board || path != "UP1/FILES.LST") return;
      if (added && op == "sync") {
        b.disk.PowerOff();
        throw PowerCut{};
      }
      if (kovraWrote && !added) {
        board = true;
        auto out = b.disk.OpenWrite(path, WriteMode::Append);
        out->Write(entry);
        out->Sync();
        board = false;
        added = true;
      }
      kovraWrote = kovraWrote || op == "write";
    };
    EXPECT_THROW(b.Sort(), PowerCut);
    b.host.hook = nullptr;
    ASSERT_TRUE(added);
    b.disk.Restart();
    b.clock.seconds += 60;
    EXPECT_EQ(b.Sort(), kExitNormal);
    EXPECT_EQ(EntriesNamed(b.host.Snapshot(), "NEW.ZIP"), 1) << (links ? "links" : "copies");
    EXPECT_EQ(EntriesNamed(b.host.Snapshot(), "MYSTERY.ZIP"), 1) << (links ? "links" : "copies");
  }
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {
// A first cut as an area ends that keeps the journal's cut but not its new header: the journal
// knows none of the area's steps. The recovery merges the left-over list back, and a second cut
// falls after it is gone but before the journal is at rest: the journal must still say that the
// area was recovered, or the next run lists again what a file area's list already holds.
TEST(PowerCutTest, ACutAfterTheLeftOverListIsGoneKeepsTheAreaMarkedRecovered) {
  SweepVariant v{"Links", Fault::PowerCut, true};
  Trial t = RunTrial(v, Reference(true), Cut{0, 2690903712301974769ULL, "rename UP1/temp.kvr", 0},
                     Cut{0, 602171450818642820ULL, "remove UP1/temp.kvr", 1});
  EXPECT_TRUE(t.findings.Clean()) << t.story << ": " << t.findings.Summary();
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// Two seeded cuts around the end of the first area, from a pair of seeds that once found an
// entry listed twice: the recovery's cut back to the marks was not flushed before its merge,
// and a journal begun afresh was emptied before its new header was written. Every first cut of
// the window with every second cut of a window of the recovery.
TEST(PowerCutTest, TwoSeededCutsAroundTheEndOfAnAreaListNothingTwice) {
  SweepVariant v{"Links", Fault::PowerCut, true};
  const Reference ref(true);
  Tally tally;
  for (int first = 140; first <= 152; ++first)
    for (int second = 145; second <= 165; ++second)
      tally.Add(RunTrial(v, ref, Cut{first, 7821267919459953143ULL, "", 0},
                         Cut{second, 14489225056789848153ULL, "", 0}));
  tally.Report("two seeded cuts at the end of area 1");
}

}  // namespace
}  // namespace kovra
