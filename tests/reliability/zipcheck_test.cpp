// The archive probe of the invariant check against archives written here: it must tell a sound
// archive from a damaged one, and FILE_ID.DIZ from a member of another spelling.
#include "support/zipcheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/scratchdir.h"
#include "support/zipboard.h"

namespace kovra {
namespace {

using testing::ArchiveState;
using testing::ProbeZip;

struct ProbeCase {
  const char* name;
  std::map<std::string, std::string> members;
  size_t cutTo;  // bytes kept of the archive; 0 keeps it whole
  bool sound;
  bool holdsDiz;
};

void PrintTo(const ProbeCase& c, std::ostream* os) {
  *os << c.name;
}

class ZipProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ZipProbeTest, TellsSoundnessAndDescription) {
  if (::access("/usr/bin/unzip", X_OK) != 0) GTEST_SKIP() << "unzip is not installed";
  const ProbeCase& c = GetParam();
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/GAME.ZIP";
  testing::WriteZip(path, c.members);
  if (c.cutTo != 0) std::filesystem::resize_file(path, c.cutTo);
  ArchiveState state = ProbeZip(path);
  EXPECT_EQ(state.sound, c.sound);
  EXPECT_EQ(state.holdsDiz, c.holdsDiz);
}

const std::string kText(3000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Archives, ZipProbeTest,
    ::testing::Values(
        ProbeCase{"Described", {{"GAME.EXE", kText}, {"FILE_ID.DIZ", "A game"}}, 0, true, true},
        ProbeCase{"NotDescribed", {{"GAME.EXE", kText}}, 0, true, false},
        ProbeCase{
            "OtherSpelling", {{"GAME.EXE", kText}, {"file_id.diz", "A game"}}, 0, true, false},
        ProbeCase{"CutShort", {{"GAME.EXE", kText}, {"FILE_ID.DIZ", "A game"}}, 60, false, false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kovra
