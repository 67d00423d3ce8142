/*
 * Checks how the text of a command line becomes the options of a run, and how the log's header
 * line is built. Numbers are tried alone through ReadNumber first. Whole command lines then pass
 * through ReadCommandLine, SetFlagOptions and EvaluateCommandLine, in that order, on a Run over a
 * fake board, and the resulting fields are compared. Two further tests put text straight into
 * commandLine and call EvaluateCommandLine alone, to see its warnings and the title on the fake
 * console.
 */
#include "run/driver.h"

#include <gtest/gtest.h>

#include "run/listformat.h"
#include "run/report.h"
#include "run/usage.h"
#include "support/failure.h"
#include "support/fakes.h"

namespace kovra {
namespace {

struct NumberCase {
  std::string text;
  int value;
};

// The quotes make an empty text and leading blanks visible in a failure.
void PrintTo(const NumberCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class ReadNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ReadNumberTest, ReadsLikeTheCommandLine) {
  EXPECT_EQ(ReadNumber(GetParam().text), GetParam().value);
}

// Leading blanks are skipped and reading stops at the first character that cannot belong to the
// number, so "+4X" gives 4. A fraction is rounded, 2.7 to 3 and 2.4 to 2, and text without digits
// gives 0. The last two cases are the ends of the accepted range.
INSTANTIATE_TEST_SUITE_P(Cases, ReadNumberTest,
                         ::testing::Values(NumberCase{"12 /L3", 12}, NumberCase{" 7", 7},
                                           NumberCase{"", 0}, NumberCase{" /L3", 0},
                                           NumberCase{"-2", -2}, NumberCase{"+4X", 4},
                                           NumberCase{"2.7", 3}, NumberCase{"2.4", 2},
                                           NumberCase{"-", 0}, NumberCase{"32767", 32767},
                                           NumberCase{"-32768", -32768}));

// 32768 is one past the upper end: it must throw, not wrap round or be clamped.
TEST(ReadNumberTest, OutOfRangeIsARunError) {
  EXPECT_THROW_MESSAGE(ReadNumber("32768"), RunError, "the number 32768 is out of range");
  EXPECT_THROW_MESSAGE(ReadNumber("-40000"), RunError, "the number -40000 is out of range");
}

struct OptionCase {
  std::vector<std::string> args;
  RunOptions expected;
};

void PrintTo(const OptionCase& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << a << ' ';
}

// The four bool parameters are easy to swap without a compiler error; their order is that of the
// assignments below.
RunOptions Options(bool interactive, bool exact, int area, int limit, bool reformat, bool diz) {
  RunOptions o;
  o.interactive = interactive;
  o.exactMatch = exact;
  o.defaultArea = area;
  o.lowestLimit = limit;
  o.reformat = reformat;
  o.rewriteDiz = diz;
  return o;
}

class EvaluateCommandLineTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(EvaluateCommandLineTest, SetsOptions) {
  testing::FakeBoard board;
  // The qualifier is needed: inside a test body, plain Run would find the member function of
  // testing::Test.
  kovra::Run run(board.platform, &board.batchView);
  run.options.commandLine = ReadCommandLine(GetParam().args).tail;
  SetFlagOptions(run.options);
  EvaluateCommandLine(run);
  const RunOptions& got = run.options;
  const RunOptions& want = GetParam().expected;
  EXPECT_EQ(got.interactive, want.interactive);
  EXPECT_EQ(got.exactMatch, want.exactMatch);
  EXPECT_EQ(got.defaultArea, want.defaultArea);
  EXPECT_EQ(got.lowestLimit, want.lowestLimit);
  EXPECT_EQ(got.reformat, want.reformat);
  EXPECT_EQ(got.rewriteDiz, want.rewriteDiz);
  EXPECT_FALSE(got.controlling);
}

// The first case shows the defaults the others depart from. A number may stand in the next
// argument, as in "/BATCH/F" "7", and /F without one leaves area 0, even with /L2 straight behind
// it. A minus after /E, /R or /Z switches off, but in "/F-2" it is the number's sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvaluateCommandLineTest,
    ::testing::Values(
        OptionCase{{}, Options(true, true, 0, 1, true, true)},
        OptionCase{{"/batch"}, Options(false, true, 0, 1, true, true)},
        OptionCase{{"/BATCH", "/F12", "/L3"}, Options(false, true, 12, 3, true, true)},
        OptionCase{{"/BATCH/F", "7"}, Options(false, true, 7, 1, true, true)},
        OptionCase{{"/BATCH", "/F"}, Options(false, true, 0, 1, true, true)},
        OptionCase{{"/F/L2", "/BATCH"}, Options(false, true, 0, 2, true, true)},
        OptionCase{{"/BATCH", "/E-", "/R-"}, Options(false, false, 0, 1, false, true)},
        OptionCase{{"/BATCH", "/z-"}, Options(false, true, 0, 1, true, false)},
        OptionCase{{"/BATCH", "/F-2"}, Options(false, true, -2, 1, true, true)}));

// A bad number costs only its own switch: the error is counted and warned about, and /L5 behind it
// still takes effect.
TEST(EvaluateCommandLineTest, NumberOutOfRangeKeepsTheDefault) {
  testing::FakeBoard board;
  kovra::Run run(board.platform, &board.batchView);
  run.options.commandLine = "/BATCH /F99999 /L5";
  EvaluateCommandLine(run);
  EXPECT_EQ(run.options.defaultArea, 0);
  EXPECT_EQ(run.options.lowestLimit, 5);
  EXPECT_EQ(run.trap.skippedErrorCount(), 1);
  EXPECT_EQ(board.console.Warnings(),
            std::vector<std::string>{
                "kovra: the number after /F is outside -32768 to 32767; the default area stays 0"});
}

// Both calls share one console, so the count of two lines also proves that the call with an empty
// command line wrote nothing.
TEST(EvaluateCommandLineTest, TitleOnlyWithACommandLine) {
  testing::FakeBoard board;
  kovra::Run run(board.platform, &board.batchView);
  EvaluateCommandLine(run);
  EXPECT_TRUE(board.console.lines.empty());
  run.options.commandLine = "/BATCH";
  EvaluateCommandLine(run);
  ASSERT_EQ(board.console.lines.size(), 2u);
  EXPECT_EQ(board.console.lines[0].text, "");
  EXPECT_EQ(board.console.lines[1].text, kTitleLine);
  EXPECT_EQ(board.console.lines[1].foreground, kMagenta);
  // The title's magenta must not stay on for what is written next.
  EXPECT_EQ(board.console.foreground, kGreen);
}

// The stamp is 21 characters with its two outer blanks, and 20 + 21 + 20 = 61. The time is given
// year first, but the line puts month and day before the year and fills single digits with a zero.
TEST(LogHeaderTest, SixtyOneCharacters) {
  std::string line = LogHeaderLine({2026, 3, 4, 5, 6, 7});
  EXPECT_EQ(line, std::string(20, '-') + " 03-04-2026 05:06:07 " + std::string(20, '-'));
  EXPECT_EQ(line.size(), 61u);
}

}  // namespace
}  // namespace kovra
