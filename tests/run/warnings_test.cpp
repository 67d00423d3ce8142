// The lines a sysop gets on standard error for mistakes that change nothing in the run: each is
// one line, and the run sorts exactly as it would without it.
#include <gtest/gtest.h>

#include "support/sortboard.h"

namespace kovra {
namespace {

using testing::First;
using testing::Records;
using testing::SortBoard;

// One run of the sorter on a small board. The errors list is compared whole and in order, so a
// surplus, missing or reworded warning fails the case just as a wrong exit status does.
struct WarningCase {
  // Also becomes the suffix of the gtest name, so it must be unique within the suite and hold only
  // letters and digits.
  const char* name;
  std::vector<std::string> args;
  bool withoutUploadList;
  std::vector<std::string> errors;
};

// Found by gtest through argument-dependent lookup, so it has to stay in the namespace of
// WarningCase.
void PrintTo(const WarningCase& c, std::ostream* os) {
  *os << c.name;
}

class WarningTest : public ::testing::TestWithParam<WarningCase> {};

TEST_P(WarningTest, OneLineAndTheSameSort) {
  const WarningCase& c = GetParam();
  SortBoard b;
  // TOOL.ZIP is uploaded in every case; only its entry depends on the flag, so the last case has a
  // file on disk that no list describes.
  if (!c.withoutUploadList) b.host.AddFile("UP/FILES.LST", Records({First("TOOL.ZIP", "Disk")}));
  b.Upload("TOOL.ZIP");
  EXPECT_EQ(b.Sort(c.args), kExitNormal);
  EXPECT_EQ(b.console.Warnings(), c.errors);
  // The flag also gives the expected outcome: with the list the file must reach UTILS despite the
  // warning, without it the file must not be there.
  EXPECT_EQ(b.host.Has("UTILS/TOOL.ZIP"), !c.withoutUploadList);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WarningTest,
    ::testing::Values(
        WarningCase{"None", {"/BATCH"}, false, {}},
        WarningCase{"MistypedOption",
                    {"/BATCH", "/Z"},
                    false,
                    {"kovra: unknown option /Z (see kovra --help)"}},
        WarningCase{"DefaultAreaBeyondTheAreas",
                    {"/BATCH", "/F9"},
                    false,
                    {"kovra: the default area 9 names no file area (there are 3); no file is "
                     "placed by default"}},
        WarningCase{"MissingUploadList",
                    {"/BATCH"},
                    true,
                    {"kovra: upload area 1 is skipped: its list UP\\FILES.LST does not exist"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Mistakes in the keyword files: each told once at the start, and a keyword file saved on Linux
// sorts as its DOS twin does.
struct KeywordFileCase {
  const char* name;
  std::string utilsKeys;  // KEYS/UTILS.KEY, or "(none)"
  bool moved;
  std::vector<std::string> errors;
};

// A separate overload is needed because gtest chooses the printer by the type of the parameter.
void PrintTo(const KeywordFileCase& c, std::ostream* os) {
  *os << c.name;
}

class KeywordFileWarningTest : public ::testing::TestWithParam<KeywordFileCase> {};

TEST_P(KeywordFileWarningTest, ToldOnceAtTheStart) {
  const KeywordFileCase& c = GetParam();
  SortBoard b;
  // Two uploads, one for each keyword of the two-line files, so that a reader which takes only the
  // first line or joins both fails on at least one of them.
  b.host.AddFile("UP/FILES.LST", Records({First("TOOL.ZIP", "Disk"), First("B.ZIP", "Backup")}));
  b.Upload("TOOL.ZIP");
  b.Upload("B.ZIP");
  // The marker keeps a missing file apart from an empty one: "" is written as a file of no bytes,
  // and each of the two has its own warning.
  if (c.utilsKeys == "(none)") {
    b.host.Remove("KEYS/UTILS.KEY");
  } else {
    b.host.AddFile("KEYS/UTILS.KEY", c.utilsKeys);
  }
  EXPECT_EQ(b.Sort({"/BATCH"}), kExitNormal);
  // Both uploads depend on the same keyword file, yet the Empty and Missing cases expect a single
  // line; a warning given for each upload would fail here.
  EXPECT_EQ(b.console.Warnings(), c.errors);
  EXPECT_EQ(b.host.Has("UTILS/TOOL.ZIP"), c.moved);
  EXPECT_EQ(b.host.Has("UTILS/B.ZIP"), c.moved);
}

const char* const kLinuxFile =
    "kovra: KEYS\\UTILS.KEY has lines that end in a line feed alone (a Linux text file); Kovra "
    "reads them as lines, but the board's DOS programs may not";

// The first three cases hold the same keywords and must sort alike; only the lone line feed is
// reported. The descriptions "Disk" and "Backup" match upper-case keywords, while LowerCase shows
// that a keyword with any lower-case letter matches nothing and is reported with its line number,
// counted from 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeywordFileWarningTest,
    ::testing::Values(
        KeywordFileCase{"DosLines", "DISK\r\nBACKUP\r\n", true, {}},
        KeywordFileCase{"LinuxLines", "DISK\nBACKUP\n", true, {kLinuxFile}},
        KeywordFileCase{"OldMacLines", "DISK\rBACKUP\r", true, {}},
        KeywordFileCase{"LowerCase",
                        "disk\r\nBackup\r\n",
                        false,
                        {"kovra: KEYS\\UTILS.KEY line 1: the keyword \"disk\" has a lower-case "
                         "letter and never matches",
                         "kovra: KEYS\\UTILS.KEY line 2: the keyword \"Backup\" has a lower-case "
                         "letter and never matches"}},
        KeywordFileCase{"Empty",
                        "",
                        false,
                        {"kovra: keyword file KEYS\\UTILS.KEY is empty; area 2 has no keywords"}},
        KeywordFileCase{"Missing",
                        "(none)",
                        false,
                        {"kovra: keyword file KEYS\\UTILS.KEY does not exist; area 2 has no "
                         "keywords"}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kovra
