// Kovra's own state and what stands at its names: a journal is obeyed only when it is this
// board's and this area's, and then only for steps inside the board's directories; nothing a
// caller or another board put there is merged, moved or removed.
#include "run/state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "platform/bytecodec.h"
#include "run/journal.h"
#include "support/fakes.h"
#include "support/sortboard.h"

namespace kovra {
namespace {

using testing::First;
using testing::More;
using testing::Records;
using testing::SortBoard;

struct Killed {};

const JournalBinding kUpBinding{"/board/KOVRA.CFG", "/board/UP/FILES.LST"};

std::string JournalPathOf(SortBoard& b) {
  std::vector<std::string> names = b.host.List("kovra.state");
  EXPECT_EQ(names.size(), 1u);
  return names.empty() ? "" : "kovra.state/" + names.front();
}

// A board whose run was killed as it began to read the renamed list: temp.kvr and a journal
// that says it is Kovra's, with no intents yet.
struct KilledBoard : SortBoard {
  KilledBoard() {
    host.AddFile("UP/FILES.LST", Records({First("A.ZIP", "Disk backup"), More("tool"),
                                          First("B.ZIP", "Arcade game"), First("C.ZIP", "Other")}));
    Upload("A.ZIP", "bytes of A");
    Upload("B.ZIP", "bytes of B");
    Upload("C.ZIP", "bytes of C");
    host.AddFile("/outside/victim", "root's file");
    host.AddFile("/outside/cron", "0 3 * * * backup\n");
    host.AddFile("/outside/x.zip", "an outside archive");
  }
  void KillAt(const std::string& op, const std::string& path, int nth = 1) {
    int seen = 0;
    host.hook = [&, op, path, nth](const std::string& o, const std::string& p) mutable {
      if (o == op && p == path && ++seen == nth) throw Killed{};
    };
    EXPECT_THROW(Sort({"/BATCH"}), Killed);
    host.hook = nullptr;
    console.lines.clear();
    console.errors.clear();
  }
  std::map<std::string, std::string> Outside() const {
    std::map<std::string, std::string> out;
    for (const auto& [path, bytes] : host.Snapshot())
      if (path.rfind("/outside", 0) == 0) out[path] = bytes;
    return out;
  }
  // How many files of the board hold each upload's bytes.
  int Copies(const std::string& bytes) const {
    int n = 0;
    for (const auto& [path, b] : host.Snapshot()) n += b == bytes;
    return n;
  }
  int Listed(const std::string& name) const;
};

// How many entries of the board's lists name `name`.
int ListedIn(const testing::MemoryFileSystem& host, const std::string& name) {
  int n = 0;
  for (const char* list : {"UP/FILES.LST", "GAMES/FILES.LST", "UTILS/FILES.LST", "UP/LOCAL.LST"})
    if (host.Has(list))
      for (const auto& line : testing::SplitLines(host.Bytes(list)))
        n += line.rfind(name + " ", 0) == 0;
  return n;
}

int KilledBoard::Listed(const std::string& name) const {
  return ListedIn(host, name);
}

// The length of a journal's first record, its header.
size_t HeaderLength(const std::string& journal) {
  return kRecordOverhead + Le32(journal, 3);
}

Intent Step(Intent::Action action, uint64_t seq) {
  Intent i;
  i.action = action;
  i.seq = seq;
  return i;
}

// Steps that name places outside the board are never done; the entries they stood for go back
// into the list and are sorted as usual.
TEST(CraftedJournalTest, StepsOutsideTheBoardAreNotDone) {
  KilledBoard b;
  b.KillAt("open", "UP/temp.kvr");
  const std::string path = JournalPathOf(b);
  std::string problem;
  std::optional<JournalContents> j = ReadJournal(b.host, path, kUpBinding, problem);
  ASSERT_TRUE(j) << problem;
  const uint64_t size = b.host.Bytes("UP/temp.kvr").size();
  std::vector<Intent> crafted;
  Intent steal = Step(Intent::Action::Move, 1);
  steal.sourceHost = "/outside/victim";
  steal.destHost = "UTILS/VICTIM";
  steal.append = {"UTILS/FILES.LST", 0, "VICTIM\r\n", false};
  crafted.push_back(steal);
  Intent cron = Step(Intent::Action::WriteBack, 2);
  cron.append = {"/outside/cron", 17, "* * * * * evil\n", false};
  crafted.push_back(cron);
  Intent diz = Step(Intent::Action::Retain, 3);
  diz.append = {"UP/LOCAL.LST", 0, "X.ZIP\r\n", false};
  diz.dizKind = ArchiveKind::Zip;
  diz.dizHost = "/outside/x.zip";
  diz.dizText = "evil";
  crafted.push_back(diz);
  Intent huge = Step(Intent::Action::Keep, 4);
  huge.tempStart = uint64_t{1} << 60;
  huge.tempEnd = uint64_t{1} << 61;
  crafted.push_back(huge);
  Intent remove = Step(Intent::Action::Move, 5);
  remove.sourceHost = "UP/../../outside/victim";
  remove.destHost = "UTILS/A.ZIP";
  remove.append = {"UTILS/FILES.LST", 0, "", false};
  remove.tempEnd = size;
  crafted.push_back(remove);
  {
    AreaJournal going(b.host, path, *j, AreaJournal::Start::GoingOn);
    for (const Intent& i : crafted) going.Record(i);
  }
  const auto outside = b.Outside();
  EXPECT_EQ(b.Sort({"/BATCH", "/R-", "/Z-"}), kExitNormal);
  EXPECT_EQ(b.Outside(), outside);
  EXPECT_TRUE(b.archives.dizWrites.empty());
  EXPECT_FALSE(b.host.Has("UTILS/VICTIM"));
  EXPECT_EQ(b.Copies("bytes of A"), 1);
  EXPECT_TRUE(b.host.Has("UTILS/A.ZIP"));
  EXPECT_TRUE(b.host.Has("GAMES/B.ZIP"));
  EXPECT_EQ(b.Listed("A.ZIP"), 1);
  EXPECT_EQ(b.Listed("C.ZIP"), 1);
  EXPECT_EQ(b.Listed("VICTIM"), 0);
  EXPECT_FALSE(b.host.Has("UP/temp.kvr"));
}

// A journal bound to another board's configuration or another list is not this area's: it is
// named once and not obeyed, and the temporary list it would claim is left as it is.
TEST(CraftedJournalTest, AJournalOfAnotherBoardOrListIsNotObeyed) {
  for (const JournalBinding& other :
       {JournalBinding{"/elsewhere/KOVRA.CFG", kUpBinding.list},
        JournalBinding{kUpBinding.configuration, "/board/UP2/FILES.LST"}}) {
    KilledBoard b;
    b.KillAt("open", "UP/temp.kvr");
    const std::string path = JournalPathOf(b);
    std::string problem;
    std::optional<JournalContents> j = ReadJournal(b.host, path, kUpBinding, problem);
    ASSERT_TRUE(j) << problem;
    JournalContents foreign = *j;
    foreign.binding = other;
    {
      AreaJournal replaced(b.host, path, foreign);
      Intent wipe = Step(Intent::Action::Move, 1);
      wipe.sourceHost = "UP/A.ZIP";
      wipe.destHost = "UTILS/A.ZIP";
      replaced.Record(wipe);
    }
    const std::string temp = b.host.Bytes("UP/temp.kvr");
    EXPECT_EQ(b.Sort(), kExitNormal);
    EXPECT_EQ(b.host.Bytes("UP/temp.kvr"), temp);
    EXPECT_FALSE(b.host.Has("UP/FILES.LST"));
    EXPECT_EQ(b.Copies("bytes of A"), 1);
    EXPECT_TRUE(b.host.Has("UP/A.ZIP"));
    ASSERT_GE(b.console.Warnings().size(), 2u);
    EXPECT_EQ(b.console.Warnings()[0],
              "kovra: /board/" + path + " is not used for upload area 1: " +
                  "it belongs to the list " + other.list + " of " + other.configuration);
  }
}

// A real journal, cut at every offset or with any byte changed: the next run never crashes,
// touches nothing outside the board and loses no upload; while the journal's header survives,
// every upload is listed once.
TEST(CraftedJournalTest, EveryCutAndEveryChangedByteLosesNothing) {
  std::string journal;
  {
    KilledBoard b;
    b.KillAt("link", "UP/B.ZIP");  // A.ZIP moved (both names), B.ZIP recorded
    journal = b.host.Bytes(JournalPathOf(b));
  }
  ASSERT_GT(journal.size(), 100u);
  std::vector<std::string> variants;
  for (size_t n = 0; n < journal.size(); ++n) variants.push_back(journal.substr(0, n));
  for (size_t n = 0; n < journal.size(); ++n) {
    std::string flipped = journal;
    flipped[n] = static_cast<char>(flipped[n] ^ 0x5A);
    variants.push_back(flipped);
  }
  for (size_t v = 0; v < variants.size(); ++v) {
    KilledBoard b;
    b.KillAt("link", "UP/B.ZIP");
    b.host.AddFile(JournalPathOf(b), variants[v]);
    const auto outside = b.Outside();
    int status = b.Sort();
    ASSERT_TRUE(status == kExitNormal || status == kExitAborted) << v;
    EXPECT_EQ(b.Outside(), outside) << v;
    for (const char* bytes : {"bytes of A", "bytes of B", "bytes of C"})
      EXPECT_GE(b.Copies(bytes), 1) << bytes << " in variant " << v;
    bool trusted = b.console.Warnings().empty();
    if (!trusted) continue;
    EXPECT_EQ(b.Copies("bytes of A"), 1) << v;
    for (const char* name : {"A.ZIP", "B.ZIP", "C.ZIP"})
      EXPECT_EQ(b.Listed(name), 1) << name << " in variant " << v;
  }
}

// The journal the version before left when killed there (A.ZIP moved under both names, B.ZIP
// recorded), as it wrote it: this version reads the same records and finishes the sort from it.
TEST(CraftedJournalTest, AJournalOfTheVersionBeforeIsObeyed) {
  std::ifstream in(std::string(KOVRA_SOURCE_DIR) + "/tests/run/fixtures/area-journal-v2.bin",
                   std::ios::binary);
  const std::string fixture{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(fixture.size(), 100u);
  KilledBoard b;
  b.KillAt("link", "UP/B.ZIP");
  const std::string path = JournalPathOf(b);
  b.host.AddFile(path, fixture);
  std::string problem;
  std::optional<JournalContents> j = ReadJournal(b.host, path, kUpBinding, problem);
  ASSERT_TRUE(j) << problem;
  EXPECT_FALSE(j->cutShort);
  ASSERT_EQ(j->intents.size(), 2u);
  EXPECT_EQ(j->intents[0].action, Intent::Action::Move);
  EXPECT_EQ(j->intents[0].sourceHost, "UP/A.ZIP");
  EXPECT_EQ(j->intents[0].destHost, "UTILS/A.ZIP");
  EXPECT_EQ(j->intents[1].destHost, "GAMES/B.ZIP");
  EXPECT_EQ(j->marks.size(), 4u);
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_TRUE(b.console.Warnings().empty());
  EXPECT_EQ(b.Copies("bytes of A"), 1);
  EXPECT_TRUE(b.host.Has("UTILS/A.ZIP"));
  EXPECT_TRUE(b.host.Has("GAMES/B.ZIP"));
  for (const char* name : {"A.ZIP", "B.ZIP", "C.ZIP"}) EXPECT_EQ(b.Listed(name), 1) << name;
}

// A journal that holds its records (a dry run's) leaves, once closed, the same bytes as one that
// writes them as they come and syncs at the end; a checkpoint forgets what it held, keeping the
// steps it carries. Both see the same sequence of records, marks, finished steps and checkpoints.
TEST(HeldJournalTest, ClosedItHoldsWhatAWrittenJournalHolds) {
  using Op = std::function<void(AreaJournal&)>;
  Intent move = Step(Intent::Action::Move, 1);
  move.sourceHost = "/board/UP/A.ZIP";
  move.destHost = "/board/UTILS/A.ZIP";
  move.append = {"/board/UTILS/FILES.LST", 7, "A.ZIP   listed\r\n", false};
  Intent keep = Step(Intent::Action::Keep, 2);
  keep.tempEnd = 40;
  const Op record = [&](AreaJournal& j) { j.Record(move); };
  const Op recordKeep = [&](AreaJournal& j) { j.Record(keep); };
  const Op done = [](AreaJournal& j) { j.Done(1, DoneStep::SourceRemoved); };
  const Op release = [](AreaJournal& j) { j.ReleaseMarks(); };
  const Op checkpoint = [](AreaJournal& j) { j.Checkpoint(40); };
  const Op carry = [&](AreaJournal& j) { j.Checkpoint(40, {move}); };
  const struct {
    const char* what;
    std::vector<Op> ops;
    size_t intents;  // read back from the closed journal
  } kCases[] = {
      {"records and finished steps", {record, recordKeep, done}, 2},
      {"marks released between batches", {record, release, record, done}, 2},
      {"a checkpoint forgets what came before it", {record, done, checkpoint, recordKeep}, 1},
      {"a checkpoint that carries a step", {record, carry, done}, 1},
      {"nothing after a checkpoint", {record, checkpoint}, 0},
  };
  for (const auto& c : kCases) {
    std::map<JournalRecords, std::string> bytes;
    for (JournalRecords records : {JournalRecords::Written, JournalRecords::HeldUntilClosed}) {
      testing::MemoryFileSystem fs;
      fs.AddDirectory("/board");
      fs.AddDirectory("/board/UTILS");
      fs.AddFile("/board/UTILS/FILES.LST", "listed\r\n");
      JournalContents state;
      state.binding = kUpBinding;
      {
        AreaJournal j(fs, "/board/j", state, AreaJournal::Start::Afresh, records);
        j.SetLists({"/board/UTILS/FILES.LST"});
        for (const Op& op : c.ops) op(j);
        if (records == JournalRecords::Written) j.Sync();
      }
      bytes[records] = fs.Bytes("/board/j");
      std::string problem;
      std::optional<JournalContents> read = ReadJournal(fs, "/board/j", kUpBinding, problem);
      ASSERT_TRUE(read) << c.what << ": " << problem;
      EXPECT_FALSE(read->cutShort) << c.what;
      EXPECT_EQ(read->intents.size(), c.intents) << c.what;
    }
    EXPECT_EQ(bytes[JournalRecords::HeldUntilClosed], bytes[JournalRecords::Written]) << c.what;
  }
}

// A journal that lost its last records (a power cut) while the lists kept their appends: the
// entries it no longer knows go back into the upload list, and sorted again they are not listed
// twice where they already stand.
TEST(CutJournalTest, EntriesTheListsKeptAreNotListedTwice) {
  SortBoard b;
  b.host.AddFile("UP/FILES.LST",
                 Records({First("SYSOP.ZIP", "For the sysop"), First("TOOL.ZIP", "Disk backup"),
                          First("LAST.ZIP", "Disk backup")}));
  for (const char* name : {"SYSOP.ZIP", "TOOL.ZIP", "LAST.ZIP"}) b.Upload(name, name);
  int links = 0;
  b.host.hook = [&](const std::string& op, const std::string&) {
    if (op == "link" && ++links == 2) throw Killed{};  // SYSOP retained, TOOL listed, LAST next
  };
  EXPECT_THROW(b.Sort(), Killed);
  b.host.hook = nullptr;
  const std::string journal = JournalPathOf(b);
  std::string problem;
  std::optional<JournalContents> j = ReadJournal(b.host, journal, kUpBinding, problem);
  ASSERT_TRUE(j) << problem;
  ASSERT_FALSE(j->intents.empty());
  // Only the header is left, as a cut before the records were flushed leaves it.
  b.host.AddFile(journal, b.host.Bytes(journal).substr(0, HeaderLength(b.host.Bytes(journal))));
  std::optional<JournalContents> cut = ReadJournal(b.host, journal, kUpBinding, problem);
  ASSERT_TRUE(cut) << problem;
  EXPECT_TRUE(cut->intents.empty());
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(ListedIn(b.host, "SYSOP.ZIP"), 1);
  EXPECT_EQ(ListedIn(b.host, "TOOL.ZIP"), 1);
  EXPECT_EQ(ListedIn(b.host, "LAST.ZIP"), 1);
  EXPECT_TRUE(b.host.Has("UTILS/TOOL.ZIP"));
  EXPECT_TRUE(b.host.Has("UTILS/LAST.ZIP"));
  EXPECT_FALSE(b.host.Has("UP/TOOL.ZIP"));
}

// A run killed in the middle, then the drive mounted again under another device number (after a
// power cut, a reboot): its temp.kvr and its moves are still Kovra's own, and the next run
// finishes them instead of leaving the area without a list.
TEST(RenumberedDeviceTest, AKilledSortIsFinishedAfterTheDriveComesBackUnderAnotherNumber) {
  SortBoard b;
  b.host.AddFile("UP/FILES.LST",
                 Records({First("SYSOP.ZIP", "For the sysop"), First("TOOL.ZIP", "Disk backup"),
                          First("LAST.ZIP", "Disk backup")}));
  for (const char* name : {"SYSOP.ZIP", "TOOL.ZIP", "LAST.ZIP"}) b.Upload(name, name);
  int links = 0;
  b.host.hook = [&](const std::string& op, const std::string&) {
    if (op == "link" && ++links == 2) throw Killed{};
  };
  EXPECT_THROW(b.Sort(), Killed);
  b.host.hook = nullptr;
  ASSERT_TRUE(b.host.Has("UP/temp.kvr"));
  b.host.device = 7;
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.console.Warnings(), std::vector<std::string>{});
  EXPECT_FALSE(b.host.Has("UP/temp.kvr"));
  for (const char* name : {"SYSOP.ZIP", "TOOL.ZIP", "LAST.ZIP"})
    EXPECT_EQ(ListedIn(b.host, name), 1) << name;
  EXPECT_TRUE(b.host.Has("UTILS/TOOL.ZIP"));
  EXPECT_TRUE(b.host.Has("UTILS/LAST.ZIP"));
  EXPECT_FALSE(b.host.Has("UP/TOOL.ZIP"));
}

// What stands at a name Kovra appends to must be a file of its own: a second name of a file
// elsewhere, or a directory, refuses that list's area (or the run, for the log) before anything
// moves.
TEST(PlantedNameTest, ListsAndTheLogThatAreNotFilesOfTheirOwnAreRefused) {
  {
    SortBoard b;
    b.host.AddFile("UP/FILES.LST",
                   Records({First("A.ZIP", "Disk backup"), First("B.ZIP", "Arcade game")}));
    b.Upload("A.ZIP");
    b.Upload("B.ZIP");
    b.host.AddFile("/outside/passwd", "root:x:0:0\n");
    ASSERT_TRUE(b.host.Link("/outside/passwd", "UTILS/FILES.LST"));
    b.host.AddDirectory("GAMES/FILES.LST");
    EXPECT_EQ(b.Sort(), kExitFailures);
    EXPECT_EQ(b.host.Bytes("/outside/passwd"), "root:x:0:0\n");
    EXPECT_TRUE(b.host.Has("UP/A.ZIP"));
    EXPECT_TRUE(b.host.Has("UP/B.ZIP"));
    EXPECT_EQ(b.host.Bytes("UP/FILES.LST"),
              Records({First("A.ZIP", "Disk backup"), First("B.ZIP", "Arcade game")}));
    ASSERT_EQ(b.console.Warnings().size(), 4u);
    EXPECT_EQ(b.console.Warnings()[0],
              "kovra: file area 1 is not used: its list GAMES\\FILES.LST (GAMES/FILES.LST) is not "
              "a regular file");
    EXPECT_EQ(b.console.Warnings()[1],
              "kovra: file area 2 is not used: its list UTILS\\FILES.LST (UTILS/FILES.LST) has 2 "
              "names, and Kovra writes only to a list that has no other");
  }
  for (bool directory : {false, true}) {
    SortBoard b;
    b.host.AddFile("UP/FILES.LST", Records({First("A.ZIP", "Disk backup")}));
    b.Upload("A.ZIP");
    if (directory) {
      b.host.AddDirectory("kovra.log");
    } else {
      b.host.AddFile("/outside/log", "kept");
      ASSERT_TRUE(b.host.Link("/outside/log", "kovra.log"));
    }
    const auto before = b.host.Snapshot();
    EXPECT_EQ(b.Sort(), kExitUsage);
    EXPECT_EQ(b.host.Snapshot(), before);
    ASSERT_EQ(b.console.Warnings().size(), 1u);
    EXPECT_EQ(b.console.Warnings()[0],
              std::string("kovra: cannot write kovra.log in /board: ") +
                  (directory ? "it is not a regular file" : "it has 2 names") +
                  ". Nothing was touched.");
  }
}

// A board that this user cannot write everywhere it must is refused before anything is touched,
// naming the first place; a list of another user is told once.
TEST(WritableBoardTest, AnUnwritablePlaceRefusesTheRunAndNamesIt) {
  for (const char* place : {"UTILS", "UP", "kovra.log"}) {
    SortBoard b;
    b.host.AddFile("UP/FILES.LST", Records({First("A.ZIP", "Disk backup")}));
    b.Upload("A.ZIP");
    b.host.AddFile("kovra.log", "");
    b.host.readOnly.insert(place);
    const auto before = b.host.Snapshot();
    EXPECT_EQ(b.Sort(), kExitUsage) << place;
    EXPECT_EQ(b.host.Snapshot(), before) << place;
    ASSERT_EQ(b.console.Warnings().size(), 1u) << place;
    const std::map<std::string, std::string> said = {
        {"UTILS", "the directory UTILS\\ of the list UTILS\\FILES.LST (UTILS)"},
        {"UP", "the directory UP\\ of the list UP\\FILES.LST (UP)"},
        {"kovra.log", "the log kovra.log (kovra.log)"}};
    EXPECT_EQ(b.console.Warnings()[0], "kovra: cannot sort this board: this user may not write " +
                                           said.at(place) + ". Nothing was touched.");
  }
  SortBoard b;
  b.host.AddFile("UP/FILES.LST", Records({First("A.ZIP", "Disk backup")}));
  b.host.AddFile("UTILS/FILES.LST", "");
  b.Upload("A.ZIP");
  b.host.userId = 1000;
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_TRUE(b.host.Has("UTILS/A.ZIP"));
  ASSERT_EQ(b.console.Warnings().size(), 1u);
  EXPECT_EQ(b.console.Warnings()[0],
            "kovra: UP\\FILES.LST (UP/FILES.LST) belongs to user 0, not to the user of this run "
            "(1000); runs as different users may leave files that the next cannot write");
}

}  // namespace
}  // namespace kovra
