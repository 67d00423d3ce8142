// Standard output that is not a terminal takes its lines in large writes: with standard error in
// the same file, every line still stands where it was said.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::TempDir;

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

TEST(ConsoleOrderE2eTest, ErrorLinesStandWhereTheyWereSaidAmongTheDecisions) {
  TempDir dir;
  std::filesystem::copy(std::string(KOVRA_SOURCE_DIR) + "/examples/board", dir.path(),
                        std::filesystem::copy_options::recursive);
  // An unknown word is warned about after the title; the sum-up comes after every decision.
  int status = -1;
  testing::Shell("cd '" + dir.path() + "' && KOVRA_DRIVE_C='" + dir.path() + "/c' KOVRA_DRIVE_D='" +
                     dir.path() + "/d' '" + KOVRA_BINARY + "' /BATCH /XYZZY >both.txt 2>&1",
                 &status);
  ASSERT_EQ(status, 0);
  const std::vector<std::string> lines = LinesOf(dir.Read("both.txt"));
  ASSERT_GE(lines.size(), 5u);
  size_t warning = lines.size(), firstMoved = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("kovra: ", 0) == 0 && lines[i].find("XYZZY") != std::string::npos)
      warning = std::min(warning, i);
    if (lines[i].find("moved to") != std::string::npos) firstMoved = std::min(firstMoved, i);
  }
  EXPECT_EQ(lines[1], "Kovra, V1.0 - sorts uploads into the board's file areas");
  EXPECT_LT(warning, firstMoved);
  ASSERT_LT(firstMoved, lines.size());
  EXPECT_EQ(lines.back().rfind("kovra: ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find(" moved, "), std::string::npos) << lines.back();
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_EQ(lines[i].find(" moved, "), std::string::npos) << i << ": " << lines[i];
}

}  // namespace
}  // namespace kovra
