// The lines a sysop gets on standard error for mistakes that change nothing in the run: each is
// one line, and the run sorts exactly as it would without it.
#include <gtest/gtest.h>

#include "support/sortboard.h"

namespace kovra {
namespace {

using testing::First;
using testing::Records;
using testing::SortBoard;

struct WarningCase {
  const char* name;
  std::vector<std::string> args;
  bool withoutUploadList;
  std::vector<std::string> errors;
};

void PrintTo(const WarningCase& c, std::ostream* os) {
  *os << c.name;
}

class WarningTest : public ::testing::TestWithParam<WarningCase> {};

TEST_P(WarningTest, OneLineAndTheSameSort) {
  const WarningCase& c = GetParam();
  SortBoard b;
  if (!c.withoutUploadList) b.host.AddFile("UP/FILES.LST", Records({First("TOOL.ZIP", "Disk")}));
  b.Upload("TOOL.ZIP");
  EXPECT_EQ(b.Sort(c.args), kExitNormal);
  EXPECT_EQ(b.console.errors, c.errors);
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

}  // namespace
}  // namespace kovra
