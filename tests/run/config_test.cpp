/*
 * Checks how configuration and keyword text turns into items, areas and keyword lists, working
 * entirely on bytes held in memory. The lowest tests drive an ItemReader over a StringInput and
 * look at the items, their line numbers and the bare line feed flag. The tests above them put
 * files on a fake host through Board, call ReadConfiguration to fill the run's sources and dests,
 * and then LoadKeywords, which needs those dests to know which files to open. Besides the values,
 * they compare the console warnings and the count of skipped errors, so a message too many fails
 * as surely as one missing.
 */
#include "run/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/failure.h"
#include "support/fakes.h"
#include "support/lines.h"

namespace kovra {
namespace {

using testing::FakeBoard;

// An input whose delivery size the test controls. Only Read hands out the bytes; ReadAt and Stat
// are stubs that satisfy the interface, so code that relied on a size or on positioned reads would
// get nothing useful here.
class StringInput : public InputFile {
 public:
  // One byte at a time unless told otherwise, so every rule is also tested across buffer refills.
  explicit StringInput(std::string bytes, size_t chunk = 1)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  size_t Read(char* buf, size_t n) override {
    // The smallest of the caller's room, the chunk and what is left. Since got never exceeds the
    // remainder, pos_ cannot pass the end and the unsigned subtraction cannot wrap; once
    // everything is delivered the result is 0, which marks the end of the input.
    const size_t got = std::min({n, chunk_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, got, buf);
    pos_ += got;
    return got;
  }
  size_t ReadAt(uint64_t, char*, size_t) override { return 0; }
  FileStat Stat() override { return FileStat{}; }

 private:
  std::string bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

// The end is asked for before each read because ReadItem throws at the end of the file; an input
// without items therefore gives an empty vector instead of an error.
std::vector<std::string> AllItems(const std::string& bytes) {
  ItemReader reader(std::make_unique<StringInput>(bytes), "test");
  std::vector<std::string> items;
  while (!reader.AtEndOfFile()) items.push_back(reader.ReadItem());
  return items;
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// The bytes are a std::string and not a C string so that a case can hold NULs.
struct ItemCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> items;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of a dump of the
// bytes, which are full of control characters.
void PrintTo(const ItemCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadItemTest : public ::testing::TestWithParam<ItemCase> {};

TEST_P(ReadItemTest, SplitsItems) {
  EXPECT_EQ(AllItems(GetParam().bytes), GetParam().items);
}

// Line ends, commas, quotes, NULs and Ctrl-Z, each with the items expected. A line end closes an
// item and does not open another: "A\r\n" is one item, while "A\r\n\r\n" is two, the second empty.
// "\r\n" counts as one line end but "\n\r" as two, hence the empty item between A and B. The NUL
// case passes its length because a plain literal would stop at the first NUL; its 10 bytes take in
// the literal's own terminator, which is dropped too. The Ctrl-Z literals are split because B and
// C are hex digits and would be read into the \x1a escape.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReadItemTest,
    ::testing::Values(
        ItemCase{"CrLfLines", "ONE\r\nTWO\r\n", {"ONE", "TWO"}},
        ItemCase{"LastLineWithoutLineEnd", "ONE\r\nTWO", {"ONE", "TWO"}},
        ItemCase{"CommasSplitALine", "ARCADE, SHOOTER\r\n", {"ARCADE", "SHOOTER"}},
        ItemCase{"LeadingBlanksAndTabsSkipped", " \t GAME\r\n", {"GAME"}},
        ItemCase{"BlanksThenALineEndAreAnEmptyItem", " \t\r\nGAME\r\n", {"", "GAME"}},
        ItemCase{"TrailingBlanksRemovedButNotTabs", "GAME  \r\nTAB\t\r\n", {"GAME", "TAB\t"}},
        ItemCase{"InnerBlanksStay", "SPACE  GAME\r\n", {"SPACE  GAME"}},
        ItemCase{"EmptyLineIsEmptyItem", "A\r\n\r\nB\r\n", {"A", "", "B"}},
        ItemCase{
            "QuotesKeepCommaAndBlanks", "\" ROLE, PLAYING \"\r\nX\r\n", {" ROLE, PLAYING ", "X"}},
        ItemCase{"QuotedThenComma", "\"A\"  ,B\r\n", {"A", "B"}},
        ItemCase{"TextAfterClosingQuoteBeginsNextItem", "\"A\"B\r\n", {"A", "B"}},
        ItemCase{"QuoteHoldsLineEnds", "\"A\r\nB\"\r\n", {"A\r\nB"}},
        ItemCase{"UnclosedQuoteEndsAtEndOfFile", "\"ABC", {"ABC"}},
        ItemCase{"LineFeedLines", "ONE\nTWO\nTHREE,FOUR", {"ONE", "TWO", "THREE", "FOUR"}},
        ItemCase{"CarriageReturnLines", "ONE\rTWO\rTHREE,FOUR", {"ONE", "TWO", "THREE", "FOUR"}},
        ItemCase{"MixedLineEnds", "A\r\nB\nC\rD", {"A", "B", "C", "D"}},
        ItemCase{"EmptyLineFeedLineIsEmptyItem", "A\n\nB\n", {"A", "", "B"}},
        ItemCase{"EmptyCarriageReturnLineIsEmptyItem", "A\r\rB\r", {"A", "", "B"}},
        ItemCase{"LineFeedThenCarriageReturnAreTwoLineEnds", "A\n\rB\r\n", {"A", "", "B"}},
        ItemCase{"QuotedThenLineFeed", "\"A B\" \nC\n", {"A B", "C"}},
        ItemCase{"QuoteHoldsALineFeed", "\"A\nB\"\nC", {"A\nB", "C"}},
        ItemCase{"CarriageReturnNotFollowedByLineFeed", "A\rB\r\n", {"A", "B"}},
        ItemCase{"NulsDropped", std::string("G\0AME\r\n\0X", 10), {"GAME", "X"}},
        ItemCase{"CtrlZEndsTheFile",
                 "A\r\n\x1a"
                 "B\r\n",
                 {"A"}},
        ItemCase{"CtrlZEndsAnItem",
                 "AB\x1a"
                 "C",
                 {"AB"}},
        ItemCase{"TrailingEmptyLineIsOneMoreItem", "A\r\n\r\n", {"A", ""}},
        ItemCase{"EmptyFileHasNoItems", "", {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ReadItemTest, LinesOfItemsAndBareLineFeeds) {
  struct LineCase {
    const char* bytes;
    std::vector<int> lines;  // of each item
    bool bareLineFeed;
  };
  const LineCase cases[] = {
      {"A\r\nB,C\r\n\r\nD\r\n", {1, 2, 2, 3, 4}, false},
      {"A\nB,C\n\nD\n", {1, 2, 2, 3, 4}, true},
      {"A\rB,C\r\rD\r", {1, 2, 2, 3, 4}, false},
      {"\"A\r\nB\"\r\nC", {1, 3}, false},
      {"A\r\nB\nC\r\n", {1, 2, 3}, true},
      {"A\rB\n", {1, 2}, true},  // the B between them is what makes the line feed bare
  };
  for (const LineCase& c : cases) {
    ItemReader reader(std::make_unique<StringInput>(c.bytes), "K");
    std::vector<int> lines;
    while (!reader.AtEndOfFile()) {
      reader.ReadItem();
      // ItemLine speaks of the item just returned, so it has to be asked after ReadItem and before
      // the next one.
      lines.push_back(reader.ItemLine());
    }
    EXPECT_EQ(lines, c.lines) << c.bytes;
    EXPECT_EQ(reader.SawBareLineFeed(), c.bareLineFeed) << c.bytes;
  }
}

// Items, their lines and the bare line feeds are the same however the file arrives: a byte at a
// time, in odd pieces, or all at once (where runs of plain bytes are taken together).
TEST(ReadItemTest, SameItemsWhateverTheReadSizes) {
  // The nine characters with a meaning of their own or next to one, then the NUL, added separately
  // so that it is visibly part of the set.
  const std::string alphabet = std::string("AB ,\"\r\n\t\x1a", 9) + std::string(1, '\0');
  // A fixed seed gives the same 2000 inputs on each run, so a failure comes back when the test is
  // repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(random() % 40, 'A');
    // About a third of the characters come from the alphabet and the rest from the letters of
    // KEYWORD, which leaves runs of plain bytes between the special ones. Lengths run from 0 to
    // 39, so empty inputs occur as well. The index modulo 7 never reaches the literal's
    // terminator.
    for (char& c : bytes)
      c = random() % 3 == 0 ? alphabet[random() % alphabet.size()] : "KEYWORD"[random() % 7];
    auto read = [&](size_t chunk) {
      ItemReader reader(std::make_unique<StringInput>(bytes, chunk), "K");
      std::vector<std::pair<std::string, int>> items;
      while (!reader.AtEndOfFile()) {
        std::string item = reader.ReadItem();
        items.emplace_back(std::move(item), reader.ItemLine());
      }
      // The flag travels as one last entry, so a single comparison of the vectors covers items,
      // lines and the flag together.
      items.emplace_back(reader.SawBareLineFeed() ? "bare" : "", 0);
      return items;
    };
    // Reading bytewise serves as the yardstick. Chunks of 3 split pairs such as "\r\n" at varying
    // places, and 1 << 16 is far beyond the longest input of 39 bytes, so there only the reader's
    // own request limits a read.
    const auto bytewise = read(1);
    EXPECT_EQ(read(3), bytewise) << ::testing::PrintToString(bytes);
    EXPECT_EQ(read(1 << 16), bytewise) << ::testing::PrintToString(bytes);
  }
}

// The closing line end leaves no further item, so the file is at its end right after A. The error
// carries the name given to the reader's constructor, which is how a message can tell which file
// ran out.
TEST(ReadItemTest, ReadAtEndOfFileIsARunError) {
  ItemReader reader(std::make_unique<StringInput>("A\r\n"), "KOVRA.CFG");
  EXPECT_EQ(reader.ReadItem(), "A");
  EXPECT_TRUE(reader.AtEndOfFile());
  EXPECT_THROW_MESSAGE(reader.ReadItem(), RunError, "read past the end of KOVRA.CFG");
}

using testing::Lines;

// A fake board with a run wired to it. The base is constructed before the member, so platform and
// batchView exist by the time run takes them. Each test makes its own Board, which keeps areas,
// warnings and error counts from leaking between tests.
struct Board : FakeBoard {
  kovra::Run run{platform, &batchView};
  void Configure(const std::string& cfg) { host.AddFile("KOVRA.CFG", cfg); }
};

// The plain case: one source group of two marked lines, then destination groups of directory, list
// file and keyword file. A directory gets a closing backslash when it lacks one, as with GAMES,
// and UTILS, which already has it, does not get a second. The list directory is the list file's
// path up to and including its last backslash.
TEST(ReadConfigurationTest, ExampleConfiguration) {
  Board b;
  b.Configure(Lines({"#C:\\BBS\\UPLOAD", "#C:\\BBS\\UPLOAD\\FILES.LST", "D:\\FILES\\GAMES",
                     "D:\\FILES\\GAMES\\FILES.LST", "C:\\BBS\\GAMES.KEY", "D:\\FILES\\UTILS\\",
                     "D:\\FILES\\UTILS\\FILES.LST", "C:\\BBS\\UTILS.KEY"}));
  ReadConfiguration(b.run);
  ASSERT_EQ(b.run.sources.size(), 1u);
  EXPECT_EQ(b.run.sources[0].directory, "C:\\BBS\\UPLOAD\\");
  EXPECT_EQ(b.run.sources[0].listFile, "C:\\BBS\\UPLOAD\\FILES.LST");
  EXPECT_EQ(b.run.sources[0].listDirectory, "C:\\BBS\\UPLOAD\\");
  ASSERT_EQ(b.run.dests.size(), 2u);
  EXPECT_EQ(b.run.dests[0].directory, "D:\\FILES\\GAMES\\");
  EXPECT_EQ(b.run.dests[0].listFile, "D:\\FILES\\GAMES\\FILES.LST");
  EXPECT_EQ(b.run.dests[0].keywordFile, "C:\\BBS\\GAMES.KEY");
  EXPECT_EQ(b.run.dests[1].directory, "D:\\FILES\\UTILS\\");
  EXPECT_EQ(b.run.dests[1].keywordFile, "C:\\BBS\\UTILS.KEY");
  EXPECT_EQ(b.run.trap.skippedErrorCount(), 0);
}

// Lines of a configuration and the directories expected from them. The two source vectors run in
// parallel, one entry per source area; a list file without a backslash gives an empty string
// there, not a missing entry.
struct LayoutCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> sourceDirs;
  std::vector<std::string> sourceListDirs;
  std::vector<std::string> destDirs;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigurationLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ConfigurationLayoutTest, ReadsTheAreas) {
  const LayoutCase& c = GetParam();
  Board b;
  b.Configure(Lines(c.lines));
  ReadConfiguration(b.run);
  std::vector<std::string> sourceDirs, listDirs, destDirs;
  for (const SourceArea& a : b.run.sources) {
    sourceDirs.push_back(a.directory);
    listDirs.push_back(a.listDirectory);
  }
  for (const DestArea& a : b.run.dests) destDirs.push_back(a.directory);
  EXPECT_EQ(sourceDirs, c.sourceDirs);
  EXPECT_EQ(listDirs, c.sourceListDirs);
  EXPECT_EQ(destDirs, c.destDirs);
}

// Layouts at the edges of the format. Five source groups are kept; a sixth is skipped, but if its
// second line has no mark, that line already opens the first destination. The 39 character limit
// applies after the mark is removed and before the backslash is added, so 45 letters become 39 and
// a backslash. Destinations are read strictly in threes, so an extra item shifts all that follow:
// an empty line makes the groups ("", D1, L1) and (K1, D2, nothing), with directories "\\" and
// "K1\\". A comma in a directory line shifts them the same way.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ConfigurationLayoutTest,
    ::testing::Values(
        LayoutCase{
            "HashAloneGivesBackslash", {"#", "#L\\F.LST", "D", "L", "K"}, {"\\"}, {"L\\"}, {"D\\"}},
        LayoutCase{"BlankAfterMarkStays",
                   {"# C:\\UP", "#F.LST", "D", "L", "K"},
                   {" C:\\UP\\"},
                   {""},
                   {"D\\"}},
        LayoutCase{"SixthSourceGroupSkipped",
                   {"#S1", "#A\\L", "#S2", "#B\\L", "#S3", "#C\\L", "#S4", "#D\\L", "#S5", "#E\\L",
                    "#S6", "#F\\L", "D1", "L1", "K1"},
                   {"S1\\", "S2\\", "S3\\", "S4\\", "S5\\"},
                   {"A\\", "B\\", "C\\", "D\\", "E\\"},
                   {"D1\\"}},
        LayoutCase{"SixthGroupSecondLineWithoutMarkIsFirstDestination",
                   {"#S1", "#L", "#S2", "#L", "#S3", "#L", "#S4", "#L", "#S5", "#L", "#S6", "D1",
                    "L1", "K1"},
                   {"S1\\", "S2\\", "S3\\", "S4\\", "S5\\"},
                   {"", "", "", "", ""},
                   {"D1\\"}},
        LayoutCase{"ListWithoutBackslashHasEmptyListDirectory",
                   {"#S1", "#X\\L", "#S2", "#L", "D", "L", "K"},
                   {"S1\\", "S2\\"},
                   {"X\\", ""},
                   {"D\\"}},
        LayoutCase{"LongPathCutTo39",
                   {"#" + std::string(45, 'A'), "#L", std::string(45, 'B'), "L", "K"},
                   {std::string(39, 'A') + "\\"},
                   {""},
                   {std::string(39, 'B') + "\\"}},
        LayoutCase{"EmptyLineBeforeDestinationsShiftsThem",
                   {"#S", "#L", "", "D1", "L1", "K1", "D2"},
                   {"S\\"},
                   {""},
                   {"\\", "K1\\"}},
        LayoutCase{"CommaSplitsADirectoryLine",
                   {"#S", "#L", "D:\\FILES\\GAMES,OLD", "L", "K", "D2", "L2", "K2"},
                   {"S\\"},
                   {""},
                   {"D:\\FILES\\GAMES\\", "K\\", "K2\\"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Fifty groups are exactly the limit, so the last one, at index 49, must be complete and no
// warning may appear.
TEST(ReadConfigurationTest, FiftyGroupsEachKeepTheirValues) {
  Board b;
  std::vector<std::string> lines = {"#S", "#L"};
  for (int i = 1; i <= 50; ++i) {
    lines.push_back("D" + std::to_string(i));
    lines.push_back("L" + std::to_string(i));
    lines.push_back("K" + std::to_string(i));
  }
  b.Configure(Lines(lines));
  ReadConfiguration(b.run);
  ASSERT_EQ(b.run.dests.size(), 50u);
  EXPECT_EQ(b.run.dests[49].directory, "D50\\");
  EXPECT_EQ(b.run.dests[49].listFile, "L50");
  EXPECT_EQ(b.run.dests[49].keywordFile, "K50");
  EXPECT_TRUE(b.console.Warnings().empty());
}

TEST(ReadConfigurationTest, MoreThanFiftyGroupsUsesFirstFiftyAndWarnsOnce) {
  Board b;
  std::vector<std::string> lines = {"#S", "#L"};
  for (int i = 1; i <= 53; ++i) {
    lines.push_back("D" + std::to_string(i));
    lines.push_back("L" + std::to_string(i));
    lines.push_back("K" + std::to_string(i));
  }
  b.Configure(Lines(lines));
  // The log is opened before the configuration is read so that the warning can reach it. The
  // console line carries the "kovra: " prefix; the log line does not and ends in CR LF.
  b.run.log = b.fs.OpenWrite("kovra.log", WriteMode::Append);
  ReadConfiguration(b.run);
  EXPECT_EQ(b.run.dests.size(), 50u);
  ASSERT_EQ(b.console.Warnings().size(), 1u);
  EXPECT_EQ(b.console.Warnings()[0],
            "kovra: Warning: KOVRA.CFG holds more than 50 destination areas; 3 ignored.");
  EXPECT_EQ(b.host.Bytes("kovra.log"),
            "Warning: KOVRA.CFG holds more than 50 destination areas; 3 ignored.\r\n");
  EXPECT_EQ(b.run.trap.skippedErrorCount(), 0);
}

TEST(ReadConfigurationTest, FoundCaseBlind) {
  Board b;
  b.host.AddFile("kovra.cfg", Lines({"#S", "#L", "D", "L", "K"}));
  ReadConfiguration(b.run);
  EXPECT_EQ(b.run.dests.size(), 1u);
}

// The fifth read finds the end of the file. That counts as one skipped error, and the field takes
// the text of the last successful read, here the list file's "L".
TEST(ReadConfigurationTest, MissingKeywordFileLineTakesTheLastLineRead) {
  Board b;
  b.Configure(Lines({"#S", "#L", "D", "L"}));
  ReadConfiguration(b.run);
  ASSERT_EQ(b.run.dests.size(), 1u);
  EXPECT_EQ(b.run.dests[0].keywordFile, "L");
  EXPECT_EQ(b.run.trap.skippedErrorCount(), 1);
}

// Without a configuration the run cannot go on, so ReadConfiguration leaves through AbortRun. The
// hook counts the host's open operations, which pins the number of attempts as well as the number
// of skipped errors.
TEST(ReadConfigurationTest, MissingFileEndsTheRunAfterSixFailures) {
  Board b;
  int opens = 0;
  b.host.hook = [&](const std::string& op, const std::string&) { opens += op == "open"; };
  EXPECT_THROW(ReadConfiguration(b.run), AbortRun);
  EXPECT_EQ(b.run.trap.skippedErrorCount(), 4);
  EXPECT_EQ(opens, 2);
}

// Four areas cover four outcomes: a normal file, an empty file, an empty file name and a file over
// the limit. Of the 450 words in K4 the first 400 stay, so the last is W399. The lower-case "game"
// is kept in the list although it is warned about.
TEST(LoadKeywordsTest, ReadsKeywordsAsWritten) {
  Board b;
  b.Configure(
      Lines({"#S", "#L", "D1", "L1", "K1", "D2", "L2", "K2", "D3", "L3", "", "D4", "L4", "K4"}));
  b.host.AddFile("K1", "ARCADE, SHOOTER\r\n\"ROLE PLAYING\"\r\ngame\r\n");
  b.host.AddFile("K2", "");
  std::string many;
  for (int i = 0; i < 450; ++i) many += "W" + std::to_string(i) + "\r\n";
  b.host.AddFile("K4", many);
  ReadConfiguration(b.run);
  // Set to a value other than 0 so that the check below proves LoadKeywords resets the count.
  b.run.dests[0].placedCount = 7;
  LoadKeywords(b.run);
  EXPECT_EQ(b.run.dests[0].keywords,
            (std::vector<std::string>{"ARCADE", "SHOOTER", "ROLE PLAYING", "game"}));
  EXPECT_EQ(b.run.dests[0].placedCount, 0);
  EXPECT_TRUE(b.run.dests[1].keywords.empty());
  EXPECT_TRUE(b.run.dests[2].keywords.empty());
  EXPECT_EQ(b.run.dests[3].keywords.size(), 400u);
  EXPECT_EQ(b.run.dests[3].keywords.back(), "W399");
  // The whole list is compared, which also shows that the 50 keywords dropped from K4 cause no
  // warning. Messages count areas from 1, while dests is indexed from 0.
  EXPECT_EQ(b.console.Warnings(),
            (std::vector<std::string>{
                "kovra: K1 line 3: the keyword \"game\" has a lower-case letter and never matches",
                "kovra: keyword file K2 is empty; area 2 has no keywords",
                "kovra: area 3 names no keyword file; it has no keywords"}));
}

// The same configuration and keyword file, saved with each kind of line end.
TEST(ReadConfigurationTest, LineEndsOfAnyKindReadAlike) {
  const std::vector<std::string> cfg{"#UP",       "#UP\\FILES.LST", "GAMES",   "GAMES\\FILES.LST",
                                     "GAMES.KEY", "UTILS",          "UTILS.L", "UTILS.KEY"};
  // The empty last entry becomes an empty line in the file and must come back as an empty keyword,
  // whichever line end is used.
  const std::vector<std::string> keys{"GAME", "SHOOTER,DOOM", "\"FIRST PERSON\"", ""};
  for (const char* end : {"\r\n", "\n", "\r"}) {
    Board b;
    std::string cfgBytes, keyBytes;
    for (const std::string& line : cfg) cfgBytes += line + end;
    for (const std::string& line : keys) keyBytes += line + end;
    b.Configure(cfgBytes);
    b.host.AddFile("GAMES.KEY", keyBytes);
    // A single line without a line end, so this file can never add a line feed warning to the two
    // expected below.
    b.host.AddFile("UTILS.KEY", "DISK");
    ReadConfiguration(b.run);
    LoadKeywords(b.run);
    ASSERT_EQ(b.run.dests.size(), 2u) << end;
    EXPECT_EQ(b.run.sources[0].listFile, "UP\\FILES.LST");
    EXPECT_EQ(b.run.dests[1].keywordFile, "UTILS.KEY");
    EXPECT_EQ(b.run.dests[0].keywords,
              (std::vector<std::string>{"GAME", "SHOOTER", "DOOM", "FIRST PERSON", ""}))
        << end;
    EXPECT_EQ(b.run.trap.skippedErrorCount(), 0);
    std::vector<std::string> told;
    // Compared as a std::string because comparing the two char pointers would test addresses, not
    // text. For the other two line ends the list stays empty, so no warning is allowed.
    if (std::string(end) == "\n")
      told = {
          "kovra: KOVRA.CFG has lines that end in a line feed alone (a Linux text file); Kovra "
          "reads them as lines, but the board's DOS programs may not",
          "kovra: GAMES.KEY has lines that end in a line feed alone (a Linux text file); Kovra "
          "reads them as lines, but the board's DOS programs may not"};
    EXPECT_EQ(b.console.Warnings(), told) << "told once per file";
  }
}

TEST(ReadConfigurationTest, ValueCutAt39CharactersIsToldWithItsLine) {
  Board b;
  const std::string longList = "D:\\FILES\\GAMES\\NEWEST\\UPLOADS\\ALL\\FILES.LST";  // 43
  b.Configure(Lines({"#UP", "#UP\\FILES.LST", "GAMES" + std::string(40, ' '), longList,
                     "K   " + std::string(35, ' ') + "X", "UTILS", "UTILS.L", "UTILS.KEY"}));
  ReadConfiguration(b.run);
  EXPECT_EQ(b.run.dests[0].listFile, longList.substr(0, 39));
  EXPECT_EQ(b.run.dests[0].keywordFile, "K");
  EXPECT_EQ(
      b.console.Warnings(),
      (std::vector<std::string>{
          "kovra: KOVRA.CFG line 4: the value is longer than 39 characters and is cut to " +
              longList.substr(0, 39),
          "kovra: KOVRA.CFG line 5: the value is longer than 39 characters and is cut to K"}));
  // Both warnings are also kept in the plan's summary, not just shown on the console.
  EXPECT_EQ(b.run.plan.summary.deadKeywordWarnings.size(), 2u);
}

// Unlike a missing configuration, a missing keyword file does not end the run: the area stays,
// without keywords, and the same text goes to the summary without the "kovra: " prefix.
TEST(LoadKeywordsTest, MissingKeywordFileIsTold) {
  Board b;
  b.Configure(Lines({"#S", "#L", "D1", "L1", "C:\\BBS\\GAMES.KEY"}));
  ReadConfiguration(b.run);
  LoadKeywords(b.run);
  EXPECT_TRUE(b.run.dests[0].keywords.empty());
  EXPECT_EQ(b.console.Warnings(),
            (std::vector<std::string>{"kovra: keyword file C:\\BBS\\GAMES.KEY "
                                      "does not exist; area 1 has no keywords"}));
  EXPECT_EQ(b.run.plan.summary.deadKeywordWarnings,
            (std::vector<std::string>{
                "keyword file C:\\BBS\\GAMES.KEY does not exist; area 1 has no keywords"}));
}

// A directory in place of the keyword file gets its own wording, and it is reported as a warning
// only, so the count of skipped errors stays 0.
TEST(LoadKeywordsTest, KeywordFileThatIsADirectoryIsToldOnStandardError) {
  Board b;
  b.Configure(Lines({"#S", "#L", "D1", "L1", "KEYS"}));
  b.host.AddDirectory("KEYS");
  ReadConfiguration(b.run);
  LoadKeywords(b.run);
  EXPECT_TRUE(b.run.dests[0].keywords.empty());
  ASSERT_EQ(b.console.Warnings().size(), 1u);
  EXPECT_EQ(b.console.Warnings()[0],
            "kovra: keyword file KEYS is a directory; area 1 has no keywords");
  EXPECT_EQ(b.run.trap.skippedErrorCount(), 0);
}

}  // namespace
}  // namespace kovra
