/*
 * Checks how the command line is read and how requests for the usage or the version are answered.
 * ReadCommandLine turns the arguments into the upper-case tail, the request and the unknown words,
 * and a table of cases or a short test covers each; SetFlagOptions then reads its flags from such
 * a tail. Whole runs on a fake board show that a request is answered before a file is touched.
 * Other tests hold together texts kept in separate places: option table, usage, man page and title
 * line. The man page is read from the source tree at run time, so that tree must be there.
 */
#include "run/usage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "run/driver.h"
#include "run/listformat.h"
#include "run/report.h"
#include "support/fakes.h"

namespace kovra {
namespace {

using testing::FakeBoard;

struct RequestCase {
  std::vector<std::string> args;
  InfoRequest expected;
};

// The quotes show where each argument ends, so one argument "/batch /?" can be told from two in a
// failure message.
void PrintTo(const RequestCase& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << '"' << a << "\" ";
}

class InfoRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(InfoRequestTest, FindsWholeWordsInAnyCase) {
  EXPECT_EQ(ReadCommandLine(GetParam().args).info, GetParam().expected);
}

// Arguments are split at blanks, so "/batch /?" in one argument still asks for the usage. When two
// requests are given, the first one wins. A longer word that merely begins with a request, such as
// --helpme or /?x, is none.
INSTANTIATE_TEST_SUITE_P(
    Cases, InfoRequestTest,
    ::testing::Values(
        RequestCase{{}, InfoRequest::None}, RequestCase{{"/BATCH"}, InfoRequest::None},
        RequestCase{{"--help"}, InfoRequest::Usage}, RequestCase{{"-h"}, InfoRequest::Usage},
        RequestCase{{"-H"}, InfoRequest::Usage}, RequestCase{{"/?"}, InfoRequest::Usage},
        RequestCase{{"--HELP"}, InfoRequest::Usage},
        RequestCase{{"/BATCH", "--help"}, InfoRequest::Usage},
        RequestCase{{"/batch /?"}, InfoRequest::Usage},
        RequestCase{{"--version"}, InfoRequest::Version},
        RequestCase{{"--version", "--help"}, InfoRequest::Version},
        RequestCase{{"--help", "--version"}, InfoRequest::Usage},
        RequestCase{{"--helpme"}, InfoRequest::None}, RequestCase{{"-hv"}, InfoRequest::None},
        RequestCase{{"/?x"}, InfoRequest::None}));

// The run finds its options anywhere in the command tail, so a word of ours that held one of them
// would switch it on, and one held inside an option would be taken for a request.
TEST(InfoWordsTest, HoldNoOptionAndAreHeldByNone) {
  for (std::string_view word : InfoWords()) {
    // Only requests and options are compared with each other. Requests may hold one another, as
    // --help holds -h, because they are matched as whole words.
    for (std::string_view option : KnownOptions()) {
      EXPECT_EQ(word.find(option), std::string_view::npos) << word << " holds " << option;
      EXPECT_EQ(option.find(word), std::string_view::npos) << option << " holds " << word;
    }
  }
}

class AnswerTest : public ::testing::Test {
 protected:
  // The hook notes each operation that the fake host reports, so an empty list after a run means
  // that no file was reached.
  AnswerTest() {
    board.host.hook = [this](const std::string& op, const std::string& path) {
      touched.push_back(op + " " + path);
    };
  }
  FakeBoard board;
  std::vector<std::string> touched;
};

TEST_F(AnswerTest, UsageComesBeforeAnyFileIsTouched) {
  EXPECT_EQ(RunKovra(board.platform, {"/BATCH", "--help"}), kExitNormal);
  // The message is evaluated only when the expectation fails, and then the list has a first
  // element.
  EXPECT_TRUE(touched.empty()) << touched.front();
  EXPECT_FALSE(board.host.Has("kovra.log"));
  ASSERT_EQ(board.console.lines.size(), UsageLines().size());
  for (size_t i = 0; i < UsageLines().size(); ++i)
    EXPECT_EQ(board.console.lines[i].text, UsageLines()[i]);
  EXPECT_TRUE(board.console.Warnings().empty());
}

TEST_F(AnswerTest, VersionIsOneLine) {
  EXPECT_EQ(RunKovra(board.platform, {"--version"}), kExitNormal);
  EXPECT_TRUE(touched.empty());
  ASSERT_EQ(board.console.lines.size(), 1u);
  EXPECT_EQ(board.console.lines[0].text, "kovra " + std::string(KovraVersion()));
}

TEST_F(AnswerTest, AnOrdinaryCommandLineIsLeftToTheRun) {
  EXPECT_FALSE(AnswerInfoRequest(ReadCommandLine({"/BATCH", "/F2"}), board.batchView));
  EXPECT_TRUE(board.console.lines.empty());
}

// The title that the run prints names the version too; the two must not drift apart.
TEST(VersionTest, AgreesWithTheTitleLine) {
  std::string_view version = KovraVersion();
  // Finds the second dot: for a version 1.2.3 that is position 3, and the title must start with
  // "Kovra, V1.2 ". The blank at the end keeps 1.2 from matching 1.20. Without any dot the inner
  // search gives npos, adding 1 wraps it to 0, and the outer search finds nothing either, so the
  // assertion below stops the test.
  size_t minorEnd = version.find('.', version.find('.') + 1);
  ASSERT_NE(minorEnd, std::string_view::npos) << version;
  std::string title = "Kovra, V" + std::string(version.substr(0, minorEnd)) + " ";
  EXPECT_EQ(kTitleLine.substr(0, title.size()), title);
}

TEST(UsageTest, FitsAnEightyColumnScreen) {
  for (const std::string& line : UsageLines()) EXPECT_LE(line.size(), 79u) << line;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A file that cannot be opened gives an empty string and no error, so the caller has to test for
// that.
std::string ManPage() {
  std::ifstream in(std::string(KOVRA_SOURCE_DIR) + "/doc/kovra.1");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Roff turns a plain - into a hyphen; an option must be written with \- to be typed as shown.
std::string InRoff(std::string_view option) {
  // For example, /E- becomes /E\- and --help becomes \-\-help.
  std::string roff;
  for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
  return roff;
}

TEST(UsageTest, UsageAndManPageNameEveryOptionAndVariable) {
  std::string usage = Joined(UsageLines());
  std::string man = ManPage();
  ASSERT_FALSE(man.empty());
  std::vector<std::string_view> names = KnownOptions();
  for (std::string_view word : {"--help", "-h", "/?", "--version"}) names.push_back(word);
  for (std::string_view variable :
       {"KOVRA_DRIVE_", "KOVRA_ARJ", "KOVRA_LHA", "KOVRA_PAK", "KOVRA_ARCHIVER_TIMEOUT",
        "KOVRA_CHECK", "KOVRA_CHECK_TIMEOUT", "NO_COLOR"})
    names.push_back(variable);
  for (std::string_view name : names) {
    EXPECT_NE(usage.find(name), std::string::npos) << name << " is not in the usage";
    EXPECT_NE(man.find(InRoff(name)), std::string::npos) << name << " is not in the man page";
  }
}

struct WordsCase {
  std::vector<std::string> args;
  std::vector<std::string> unknown;
};

void PrintTo(const WordsCase& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << '"' << a << "\" ";
}

class UnknownOptionWordsTest : public ::testing::TestWithParam<WordsCase> {};

TEST_P(UnknownOptionWordsTest, NamesTheWordsThatHoldNoOption) {
  EXPECT_EQ(ReadCommandLine(GetParam().args).unknownWords, GetParam().unknown);
}

// Unknown words are expected in the order and case they were typed. In "/F", "-2" the second word
// is the number of the first, so neither is reported; in "/L", "-x" it is no number, so both are.
// /SLOOO passes because it holds /SLOO, and x/E because it does not begin with a slash or a
// hyphen.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnknownOptionWordsTest,
    ::testing::Values(
        WordsCase{{}, {}},
        WordsCase{{"/BATCH", "/E-", "/R-", "/Z-", "/TEST", "/SLO", "/SLOO", "/PLAN"}, {}},
        WordsCase{{"/batch", "/e-", "/plan"}, {}},
        WordsCase{{"--hlep", "/X", "/E", "/BATC", "-batch"},
                  {"--hlep", "/X", "/E", "/BATC", "-batch"}},
        // /F and /L are known only with a number after them, in the word or in the next one.
        WordsCase{{"/F3", "/L-1", "/f 7", "/L+2", "/F.5"}, {}},
        WordsCase{{"/Fabc", "/L"}, {"/Fabc", "/L"}}, WordsCase{{"/F", "/BATCH"}, {"/F"}},
        WordsCase{{"/F", "-2", "/L", "-x"}, {"/L", "-x"}}, WordsCase{{"/F -2 /L3"}, {}},
        // A word holding a known option is taken as the run takes it.
        WordsCase{{"/SLOOO", "/BATCHES", "/E-/R-", "/F12/X"}, {}},
        // Words that do not look like options are not ours to judge.
        WordsCase{{"BATCH", "7", "x/E"}, {}}, WordsCase{{"--help", "-h", "/?", "--version"}, {}},
        WordsCase{{"/?x", "-"}, {"/?x", "-"}}));

TEST(CommandLineTest, JoinsTrimsAndUpperCases) {
  EXPECT_EQ(ReadCommandLine({}).tail, "");
  EXPECT_EQ(ReadCommandLine({"/batch", "/f2 "}).tail, "/BATCH /F2 ");
  // Blanks in front are trimmed, while the one behind /f2 above is kept. Only ASCII letters are
  // raised, so the two bytes of the umlaut stay. The literal is split because b and e are hex
  // digits and would be taken into the escape before them.
  EXPECT_EQ(ReadCommandLine({"  /l3",
                             "\xC3\xBC"
                             "ber"})
                .tail,
            "/L3 \xC3\xBC"
            "BER");
}

struct FlagCase {
  std::string tail;
  bool batch, plan, makeUpMissing, pauseAfterEntry, waitBeforeDecision;
};

void PrintTo(const FlagCase& c, std::ostream* os) {
  *os << '"' << c.tail << '"';
}

class FlagOptionsTest : public ::testing::TestWithParam<FlagCase> {};

// Each word is found anywhere in the tail, so /SLOO, which holds /SLO, gives its pause as well.
TEST_P(FlagOptionsTest, SetTheirFields) {
  const FlagCase& c = GetParam();
  RunOptions o;
  o.commandLine = c.tail;
  SetFlagOptions(o);
  EXPECT_EQ(o.batch, c.batch);
  EXPECT_EQ(o.plan, c.plan);
  EXPECT_EQ(o.makeUpMissing, c.makeUpMissing);
  EXPECT_EQ(o.pauseAfterEntry, c.pauseAfterEntry);
  EXPECT_EQ(o.waitBeforeDecision, c.waitBeforeDecision);
  // This field has no column in the cases: it is on unless the tail holds /E-, so the expected
  // value is taken from the tail itself.
  EXPECT_EQ(o.exactMatch, c.tail.find("/E-") == std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlagOptionsTest,
    ::testing::Values(FlagCase{"", false, false, false, false, false},
                      FlagCase{"/BATCH /TEST", true, false, true, false, false},
                      FlagCase{"/PLAN/E-", false, true, false, false, false},
                      FlagCase{"/SLO", false, false, false, true, false},
                      FlagCase{"/BATCH/SLOO", true, false, false, true, true}));

// The option rows of the usage are made from the table; these are the lines as they read.
TEST(UsageTest, OptionLinesFromTheTable) {
  const std::vector<std::string> expected = {
      "  /BATCH     unattended run: no screen, no questions, one line per file",
      "  /PLAN      dry run: the decision for every entry and why; changes nothing",
      "  /JSON      each decision as a JSON line: the plan's output, or in kovra.jsonl",
      "  /E-        keywords match inside words too, not only as whole words",
      "  /Fn        default area n (its place in KOVRA.CFG) for files no area wins",
      "  /Ln        lowest keyword count that places a file (default 1)",
      "  /R-        keep entries as they were: no cleaning, wrapping or justifying",
      "  /Z-        do not write the description into archives as FILE_ID.DIZ",
      "  /DIZ       an entry with no description takes the FILE_ID.DIZ of its archive",
      "  /ADD       first give every upload that no entry names an entry in its list",
      "  /TEST      make up missing uploads, to try out a board",
      "  /SLO       pause a second after each entry in controlling mode",
      "  /SLOO      wait for Enter before each decision",
      "  /DUP       keep back uploads whose bytes a file area already holds",
      "  --help, -h, /?   this text           --version   the version"};
  const std::vector<std::string> lines = UsageLines();
  // Six lines come before the option rows, the last of them the heading at index 5. The size must
  // be asserted first, since the range taken below would otherwise run past the end.
  ASSERT_GE(lines.size(), 6 + expected.size());
  EXPECT_EQ(lines[5], "Options go anywhere on the line, in either case (/F3 is /f 3):");
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + 6,
                               lines.begin() + 6 + static_cast<std::ptrdiff_t>(expected.size())),
      expected);
}

TEST(UnknownOptionWarningTest, PointsToTheUsage) {
  EXPECT_EQ(UnknownOptionWarning("/BATC"), "unknown option /BATC (see kovra --help)");
}

}  // namespace
}  // namespace kovra
