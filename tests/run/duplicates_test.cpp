// Uploads with the bytes of a file the areas already hold: kept back with their entries, found by
// size, hash and every byte, with the areas' hashes cached between runs.
#include "run/duplicates.h"

#include <gtest/gtest.h>

#include "run/hashcache.h"
#include "run/state.h"
#include "support/sortboard.h"

namespace kovra {
namespace {

using testing::ConsoleLine;
using testing::First;
using testing::Lines;
using testing::MemoryFileSystem;
using testing::Records;
using testing::SortBoard;

const std::vector<std::string> kDup = {"/BATCH", "/R-", "/Z-", "/DUP"};
const std::string kCache = "kovra.state/hashes.kvc";

struct DuplicateCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> onTheBoard;  // path, bytes
  std::string uploadBytes;
  std::vector<std::string> args;
  ConsoleLine message;
  bool kept;  // the upload stays in UP with its entry
};

void PrintTo(const DuplicateCase& c, std::ostream* os) {
  *os << c.name;
}

class DuplicateUploadTest : public ::testing::TestWithParam<DuplicateCase> {};

TEST_P(DuplicateUploadTest, KeptBackOnlyWhenEveryByteIsTheSame) {
  const DuplicateCase& c = GetParam();
  SortBoard b;
  const std::vector<std::string> entry = {First("QUAKE2.ZIP", "An arcade shooter game")};
  b.host.AddFile("UP/FILES.LST", Lines(entry));
  b.Upload("QUAKE2.ZIP", c.uploadBytes);
  for (const auto& [path, bytes] : c.onTheBoard) b.host.AddFile(path, bytes);
  EXPECT_EQ(b.Sort(c.args), kExitNormal);
  EXPECT_EQ(b.Messages(), std::vector<ConsoleLine>{c.message});
  EXPECT_EQ(b.LogAfterHeader(), c.message.text + "\r\n");
  EXPECT_EQ(b.host.Has("UP/QUAKE2.ZIP"), c.kept);
  EXPECT_EQ(b.host.Has("GAMES/QUAKE2.ZIP"), !c.kept);
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), c.kept ? Records(entry) : "");
  EXPECT_EQ(b.ListOr("GAMES/FILES.LST"), c.kept ? "(none)" : Records(entry));
}

const ConsoleLine kMoved = {"QUAKE2.ZIP      moved to GAMES\\ with 3 matches!", kGreen, kBlack};

INSTANTIATE_TEST_SUITE_P(
    Cases, DuplicateUploadTest,
    ::testing::Values(
        DuplicateCase{"SameBytesInTheArea",
                      {{"GAMES/quake.zip", "the quake bytes"}},
                      "the quake bytes",
                      kDup,
                      {"QUAKE2.ZIP     same as GAMES\\quake.zip", kRed, kBlack},
                      true},
        DuplicateCase{"SameBytesInAnotherArea",
                      {{"UTILS/OLD.ZIP", "the quake bytes"}},
                      "the quake bytes",
                      kDup,
                      {"QUAKE2.ZIP     same as UTILS\\OLD.ZIP", kRed, kBlack},
                      true},
        DuplicateCase{"SameSizeOtherBytes",
                      {{"GAMES/QUAKE.ZIP", "the quake bytez"}, {"UTILS/A.ZIP", "The quake bytes"}},
                      "the quake bytes",
                      kDup,
                      kMoved,
                      false},
        DuplicateCase{"OtherSizeSamePrefix",
                      {{"GAMES/QUAKE.ZIP", "the quake bytes and more"}},
                      "the quake bytes",
                      kDup,
                      kMoved,
                      false},
        DuplicateCase{"WithoutTheOption",
                      {{"GAMES/QUAKE.ZIP", "the quake bytes"}},
                      "the quake bytes",
                      {"/BATCH", "/R-", "/Z-"},
                      kMoved,
                      false},
        // The upload directory is also an area's: what else lies there is uploads, not the area.
        DuplicateCase{"AnotherUploadBesideIt",
                      {{"UP/OTHER.ZIP", "the quake bytes"}},
                      "the quake bytes",
                      kDup,
                      kMoved,
                      false},
        DuplicateCase{"AnAreaListIsNoFileOfTheArea",
                      {{"UTILS/FILES.LST", "the quake bytes"}},
                      "the quake bytes",
                      kDup,
                      kMoved,
                      false},
        DuplicateCase{"EmptyUploadAndEmptyFile",
                      {{"GAMES/EMPTY.ZIP", ""}},
                      "",
                      kDup,
                      {"QUAKE2.ZIP     same as GAMES\\EMPTY.ZIP", kRed, kBlack},
                      true}));

TEST(DuplicateRunTest, AnUploadPlacedEarlierInTheRunKeepsBackItsCopy) {
  SortBoard b;
  const std::vector<std::string> entries = {
      First("FIRST.ZIP", "An arcade game"), First("SECOND.ZIP", "A shooter game"),
      First("OWN.ZIP", "For the sysop"), First("THIRD.ZIP", "Disk backup")};
  b.host.AddFile("UP/FILES.LST", Lines(entries));
  b.Upload("FIRST.ZIP", "same bytes");
  b.Upload("SECOND.ZIP", "same bytes");
  b.Upload("OWN.ZIP", "own bytes!");
  b.Upload("THIRD.ZIP", "own bytes!");
  EXPECT_EQ(b.Sort(kDup), kExitNormal);
  EXPECT_EQ(b.Messages(), (std::vector<ConsoleLine>{
                              {"FIRST.ZIP       moved to GAMES\\ with 2 matches!", kGreen, kBlack},
                              {"SECOND.ZIP     same as GAMES\\FIRST.ZIP", kRed, kBlack},
                              {"OWN.ZIP         retained in UP\\ with 1 matches!", kGreen, kBlack},
                              {"THIRD.ZIP      same as UP\\OWN.ZIP", kRed, kBlack}}));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records({entries[1], entries[3]}));
  EXPECT_TRUE(b.host.Has("UP/SECOND.ZIP"));
  EXPECT_FALSE(b.host.Has("GAMES/SECOND.ZIP"));
  EXPECT_TRUE(b.host.Has("UP/THIRD.ZIP"));
}

// Uploads of one size, placed with and without their hash (the first came before any file of its
// size), each found again by its own copy only.
TEST(DuplicateRunTest, ManyUploadsOfOneSizeEachKeepBackOnlyTheirOwnCopy) {
  SortBoard b;
  std::vector<std::string> entries;
  auto upload = [&](const std::string& name, char which) {
    entries.push_back(First(name, "An arcade game"));
    b.Upload(name, std::string("game bytes #") + which);
  };
  for (char n = '0'; n <= '7'; ++n) upload(std::string("GAME") + n + ".ZIP", n);
  upload("COPY0.ZIP", '0');
  upload("COPY5.ZIP", '5');
  upload("NEW9.ZIP", '9');
  b.host.AddFile("UP/FILES.LST", Lines(entries));
  EXPECT_EQ(b.Sort(kDup), kExitNormal);
  std::vector<std::string> same;
  for (const ConsoleLine& line : b.Messages())
    if (line.text.find("same as") != std::string::npos) same.push_back(line.text);
  EXPECT_EQ(same, (std::vector<std::string>{"COPY0.ZIP      same as GAMES\\GAME0.ZIP",
                                            "COPY5.ZIP      same as GAMES\\GAME5.ZIP"}));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records({entries[8], entries[9]}));
  EXPECT_TRUE(b.host.Has("GAMES/NEW9.ZIP"));
}

// An area file that cannot be read proves nothing: the upload is moved, and the run goes on
// without a failure of its own.
TEST(DuplicateRunTest, AnAreaFileThatCannotBeReadIsNoCopy) {
  SortBoard b;
  b.host.AddFile("UP/FILES.LST", Lines({First("QUAKE2.ZIP", "An arcade shooter game")}));
  b.Upload("QUAKE2.ZIP", "the quake bytes");
  b.host.AddFile("GAMES/QUAKE.ZIP", "the quake bytes");
  b.host.hook = [](const std::string& op, const std::string& path) {
    if (op == "open" && path == "GAMES/QUAKE.ZIP") throw RunError("input/output error");
  };
  EXPECT_EQ(b.Sort(kDup), kExitNormal);
  EXPECT_EQ(b.Messages(), std::vector<ConsoleLine>{kMoved});
}

// A kept-back copy keeps its bytes: a description written into it would make it differ, and the
// next run would move it.
TEST(DuplicateRunTest, AKeptBackArchiveGetsNoDescription) {
  SortBoard b;
  b.host.AddFile("UP/FILES.LST", Lines({First("QUAKE2.ZIP", "An arcade shooter game")}));
  b.Upload("QUAKE2.ZIP", "zip bytes");
  b.host.AddFile("GAMES/QUAKE.ZIP", "zip bytes");
  EXPECT_EQ(b.Sort({"/BATCH", "/DUP"}), kExitNormal);
  EXPECT_TRUE(b.archives.dizWrites.empty());
  EXPECT_EQ(b.host.Bytes("UP/QUAKE2.ZIP"), "zip bytes");
}

// Its description goes into the first copy, which then holds other bytes than the second.
TEST(DuplicateRunTest, AnUploadThatReceivesItsDescriptionIsNoLongerACopy) {
  SortBoard b;
  b.host.AddFile("UP/FILES.LST",
                 Lines({First("FIRST.ZIP", "An arcade game"), First("SECOND.ZIP", "A game")}));
  b.Upload("FIRST.ZIP", "same bytes");
  b.Upload("SECOND.ZIP", "same bytes");
  EXPECT_EQ(b.Sort({"/BATCH", "/R-", "/DUP"}), kExitNormal);
  EXPECT_TRUE(b.host.Has("GAMES/FIRST.ZIP"));
  EXPECT_TRUE(b.host.Has("GAMES/SECOND.ZIP"));
}

// The cache between runs: made by the first run, used by the next, and never able to change what
// is decided.
struct CacheBoard {
  MemoryFileSystem fs;
  CacheBoard() {
    fs.AddDirectory("kovra.state");
    fs.AddDirectory("AREA");
    fs.AddFile("AREA/QUAKE.ZIP", "the quake bytes");
    fs.AddFile("AREA/OTHER.ZIP", "other quake bts");
    fs.AddFile("AREA/SMALL.ZIP", "small");
    fs.AddDirectory("UP");
    fs.AddFile("UP/QUAKE2.ZIP", "the quake bytes");
    fs.AddFile("UP/NEW.ZIP", "a new upload!!!");
  }
  // One run's question: the name of the upload's copy, or "".
  std::string SameAs(const std::string& upload, uint64_t* hashed = nullptr) {
    Duplicates d(fs, kCache);
    d.IndexAreas({{"AREA", "D:\\AREA\\"}}, [](const std::string&) { return false; });
    std::string found = d.SameAs(upload).value_or("");
    d.SaveCache();
    if (hashed) *hashed = d.hashedFiles();
    return found;
  }
  Hash128 HashOf(const std::string& path) {
    std::vector<char> buffer(64);
    return HashStream(*fs.OpenRead(path), buffer);
  }
};

TEST(HashCacheTest, TheNextRunHashesOnlyTheUpload) {
  CacheBoard b;
  uint64_t hashed = 0;
  EXPECT_EQ(b.SameAs("UP/NEW.ZIP", &hashed), "");
  EXPECT_EQ(hashed, 3u);  // the upload and the two area files of its size
  EXPECT_EQ(b.SameAs("UP/QUAKE2.ZIP", &hashed), "D:\\AREA\\QUAKE.ZIP");
  EXPECT_EQ(hashed, 1u);
  EXPECT_EQ(b.SameAs("UP/NEW.ZIP", &hashed), "");
  EXPECT_EQ(hashed, 1u);
}

// An upload placed in a run is compared with the later uploads of that run, but its hash stays
// out of the cache (its ctime changed as its old name went): the next run hashes it again.
TEST(HashCacheTest, AnUploadPlacedInTheRunIsHashedAgainByTheNext) {
  CacheBoard b;
  b.fs.AddFile("UP/NEW2.ZIP", "a new upload!!!");
  {
    Duplicates d(b.fs, kCache);
    d.IndexAreas({{"AREA", "D:\\AREA\\"}}, [](const std::string&) { return false; });
    const FileStat before = b.fs.Stat("UP/NEW.ZIP");
    ASSERT_EQ(d.SameAs("UP/NEW.ZIP").value_or(""), "");
    b.fs.Rename("UP/NEW.ZIP", "AREA/NEW.ZIP", false);
    d.Placed("UP/NEW.ZIP", before, "AREA/NEW.ZIP", "D:\\AREA\\NEW.ZIP");
    EXPECT_EQ(d.SameAs("UP/NEW2.ZIP").value_or(""), "D:\\AREA\\NEW.ZIP");
    d.SaveCache();
  }
  std::vector<CachedHash> cached;
  ASSERT_TRUE(ReadHashCache(b.fs, kCache, [&](const CachedHash& e) { cached.push_back(e); }));
  EXPECT_EQ(cached.size(), 2u);  // OTHER.ZIP and QUAKE.ZIP, of the uploads' size
  uint64_t hashed = 0;
  EXPECT_EQ(b.SameAs("UP/NEW2.ZIP", &hashed), "D:\\AREA\\NEW.ZIP");
  EXPECT_EQ(hashed, 2u);  // the upload and the one placed before
}

TEST(HashCacheTest, AFileChangedSinceItsHashIsHashedAgain) {
  CacheBoard b;
  EXPECT_EQ(b.SameAs("UP/NEW.ZIP"), "");
  // The same inode, now with the new upload's bytes: its cached hash is that of its old ones.
  b.fs.OpenWrite("AREA/OTHER.ZIP", WriteMode::Existing)->WriteAt(0, "a new upload!!!");
  EXPECT_EQ(b.SameAs("UP/NEW.ZIP"), "D:\\AREA\\OTHER.ZIP");
}

TEST(HashCacheTest, AHashTheCacheGetsWrongIsNeverTakenForTheSameBytes) {
  CacheBoard b;
  // A cache that is whole, but says OTHER.ZIP has the bytes of QUAKE2.ZIP, which it has not.
  WriteHashCache(b.fs, kCache,
                 {{FileKey::Of(b.fs.Stat("AREA/OTHER.ZIP")), b.HashOf("UP/QUAKE2.ZIP")},
                  {FileKey::Of(b.fs.Stat("AREA/QUAKE.ZIP")), b.HashOf("UP/NEW.ZIP")}});
  EXPECT_EQ(b.SameAs("UP/NEW.ZIP"), "");
}

// Damage of every kind makes the cache one that is not there: the same answers, every hash made.
TEST(HashCacheTest, ADamagedCacheIsReadAsNone) {
  CacheBoard first;
  first.SameAs("UP/NEW.ZIP");
  const std::string whole = first.fs.Bytes(kCache);
  ASSERT_EQ(whole.size(), 16u + 2 * 56 + 8);
  std::string flipped = whole;
  flipped[40] ^= 1;
  std::string wrongMagic = whole;
  wrongMagic[0] = 'X';
  std::string bigCount = whole;
  bigCount[8] = 3;
  for (const std::string& bytes : {whole.substr(0, whole.size() - 1), whole + "x", flipped,
                                   wrongMagic, bigCount, std::string(), std::string(80, '\0')}) {
    CacheBoard b;
    b.fs.AddFile(kCache, bytes);
    std::vector<CachedHash> read;
    EXPECT_FALSE(ReadHashCache(b.fs, kCache, [&](const CachedHash& e) { read.push_back(e); }));
    uint64_t hashed = 0;
    EXPECT_EQ(b.SameAs("UP/NEW.ZIP", &hashed), "");
    EXPECT_EQ(hashed, 3u);
    EXPECT_EQ(b.SameAs("UP/QUAKE2.ZIP"), "D:\\AREA\\QUAKE.ZIP");
  }
}

TEST(HashCacheTest, EntriesComeBackInOrderAndOnce) {
  MemoryFileSystem fs;
  fs.AddDirectory("kovra.state");
  const CachedHash a{{1, 9, 5, 10, 11}, {1, 2}}, b{{1, 3, 7, 12, 13}, {3, 4}},
      c{{2, 1, 8, 14, 15}, {5, 6}};
  WriteHashCache(fs, kCache, {c, a, b, a});
  std::vector<FileKey> read;
  EXPECT_TRUE(ReadHashCache(fs, kCache, [&](const CachedHash& e) { read.push_back(e.key); }));
  EXPECT_EQ(read, (std::vector<FileKey>{b.key, a.key, c.key}));
  EXPECT_FALSE(fs.Has(kCache + ".new"));
}

// Whole runs: the cache a run leaves, stale or damaged, changes none of the next run's decisions.
TEST(HashCacheRunTest, WhatTheCacheHoldsChangesNoDecision) {
  auto board = [] {
    auto b = std::make_unique<SortBoard>();
    b->host.AddFile("UP/FILES.LST", Lines({First("QUAKE2.ZIP", "An arcade shooter game"),
                                           First("TOOL2.ZIP", "Disk backup")}));
    b->Upload("QUAKE2.ZIP", "the quake bytes");
    b->Upload("TOOL2.ZIP", "the tool bytes!");
    b->host.AddFile("GAMES/QUAKE.ZIP", "the quake bytes");
    b->host.AddFile("UTILS/TOOL.ZIP", "the tool byte!!");
    return b;
  };
  const std::string expected =
      "QUAKE2.ZIP     same as GAMES\\QUAKE.ZIP\r\n"
      "TOOL2.ZIP       moved to UTILS\\ with 2 matches!\r\n";
  std::unique_ptr<SortBoard> fresh = board();
  ASSERT_EQ(fresh->Sort(kDup), kExitNormal);
  ASSERT_EQ(fresh->LogAfterHeader(), expected);
  const std::string made = fresh->host.Bytes(kCache);
  for (const std::string& cache : {made, made.substr(0, 50), std::string("garbage")}) {
    std::unique_ptr<SortBoard> b = board();
    b->host.AddDirectory("kovra.state");
    b->host.AddFile(kCache, cache);
    ASSERT_EQ(b->Sort(kDup), kExitNormal);
    EXPECT_EQ(b->LogAfterHeader(), expected);
  }
}

}  // namespace
}  // namespace kovra
