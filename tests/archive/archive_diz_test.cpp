// Reading FILE_ID.DIZ out of archives as the real packers make them, and refusing what cannot be
// read: a damaged archive, a description too large, a method not unpacked here.
#include "archive/archive_diz.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/real_tools.h"
#include "platform/filesystem.h"
#include "platform/runerror.h"
#include "support/shell.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::Noise;
using testing::Shell;
using testing::Shelled;
using testing::TempDir;

// Long and repetitive enough that every packer packs it, with matches far and near.
std::string Description() {
  // Verdicts are compared with the whole text, so the bytes above 0x7F and the closing 0x1A must
  // come through unpacking unchanged.
  std::string text = "\xC9\xCD\xCD The Quest of the Lost Floppy \xCD\xCD\xBB\r\n";
  for (int i = 0; i < 12; ++i)
    text += "Level " + std::to_string(i) + ": dungeons, dragons, dungeons and more dragons.\r\n";
  return text + "\x1A";
}

class DizReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name is in small letters, so the reader has to find it without regard to case.
    dir.Write("in/file_id.diz", Description());
    // Stands before the description in some of the archives, so that the reader must get past
    // 20,000 bytes of another member first.
    dir.Write("in/GAME.EXE", Noise(20000, 3));
    dir.Write("in/README.TXT", "Read me.\r\n");
  }

  std::string Path(const std::string& name) const { return dir.path() + "/" + name; }

  // The verdict on the archive at `name`: its description, or the message it is refused with.
  std::string Verdict(ArchiveKind kind, const std::string& name) {
    // Turns a refusal into text so that tests can compare it. Errors other than DamagedArchive
    // pass through, which the check of a missing file relies on.
    try {
      std::optional<std::string> diz = ReadDiz(*fs, kind, Path(name));
      return diz ? *diz : "(none)";
    } catch (const DamagedArchive& e) {
      return std::string("damaged: ") + e.what();
    }
  }

  TempDir dir;
  std::unique_ptr<FileSystem> fs = MakeRealFileSystem();
};

TEST_F(DizReaderTest, ReadsTheDescriptionThatEveryPackerWrote) {
  struct Case {
    const char* tool;
    ArchiveKind kind;
    const char* command;  // run in in/, making X
  };
  // The description comes first, in the middle or last, and is stored as well as packed: zip -0
  // and arj -m0 store it as it is.
  const std::vector<Case> cases = {
      {"zip", ArchiveKind::Zip, "zip -q X.ZIP GAME.EXE file_id.diz README.TXT"},
      {"zip", ArchiveKind::Zip, "zip -q -0 X.ZIP README.TXT file_id.diz"},
      {"arj", ArchiveKind::Arj, "arj a -y X.ARJ GAME.EXE file_id.diz README.TXT"},
      {"arj", ArchiveKind::Arj, "arj a -y -m3 X.ARJ README.TXT file_id.diz"},
      {"arj", ArchiveKind::Arj, "arj a -y -m0 X.ARJ file_id.diz"},
      {"jlha", ArchiveKind::Lha, "jlha a0o5 X.LZH GAME.EXE file_id.diz"},
      {"jlha", ArchiveKind::Lha, "jlha a1o6 X.LZH README.TXT file_id.diz"},
      {"jlha", ArchiveKind::Lha, "jlha a2o7 X.LZH file_id.diz GAME.EXE"},
      {"jlha", ArchiveKind::Lha, "jlha a2z X.LZH README.TXT file_id.diz"},
      {"arc", ArchiveKind::Pak, "arc as X.ARC README.TXT file_id.diz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    KOVRA_REQUIRE_TOOL(c.tool);
    // Each packer makes X with an extension of its own; the move gives them all one name, so the
    // kind has to come from the table. Results of the case before are removed first, or X.* could
    // match two files.
    Shelled made =
        Shell("cd '" + Path("in") + "' && rm -f X X.* && " + c.command + " >/dev/null && mv X.* X");
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(Verdict(c.kind, "in/X"), Description());
  }
}

TEST_F(DizReaderTest, AnArchiveWithoutOneHoldsNone) {
  KOVRA_REQUIRE_TOOL("zip");
  ASSERT_EQ(Shell("cd '" + Path("in") + "' && mkdir -p docs && cp file_id.diz docs/ && " +
                  "zip -q X.ZIP README.TXT docs/file_id.diz")
                .status,
            0);
  // FILE_ID.DIZ in a directory of the archive is not the archive's description.
  EXPECT_EQ(Verdict(ArchiveKind::Zip, "in/X.ZIP"), "(none)");
}

// Archives made by Kovra's own writer, each holding one member.
TEST_F(DizReaderTest, ReadsWhatTheWriterStoresInEveryKind) {
  std::unique_ptr<ArchiveWriter> writer = MakeRealArchiveWriter(*fs, nullptr);
  for (ArchiveKind kind :
       {ArchiveKind::Zip, ArchiveKind::Arj, ArchiveKind::Lha, ArchiveKind::Pak}) {
    // The kind's number keeps the names apart. The archive with an N added starts without a
    // description.
    const std::string name = "K" + std::to_string(static_cast<int>(kind));
    writer->Create(kind, Path(name), "file_id.diz", "Stored.\r\n");
    writer->Create(kind, Path(name + "N"), "README.TXT", "Read me.\r\n");
    EXPECT_EQ(Verdict(kind, name), "Stored.\r\n");
    EXPECT_EQ(Verdict(kind, name + "N"), "(none)");
    // Adds a description where there was none, so the reader must also find a member that a
    // rewrite put in.
    writer->PutDiz(kind, Path(name + "N"), "New.\r\n", ArchiveOrigin::Other);
    EXPECT_EQ(Verdict(kind, name + "N"), "New.\r\n");
  }
}

TEST_F(DizReaderTest, RefusesWhatItCannotReadWithItsReason) {
  std::unique_ptr<ArchiveWriter> writer = MakeRealArchiveWriter(*fs, nullptr);
  // 70,000 bytes are 4,464 over the limit of 65,536 that the message names.
  writer->Create(ArchiveKind::Zip, Path("BIG.ZIP"), "FILE_ID.DIZ", std::string(70000, 'x'));
  writer->Create(ArchiveKind::Arj, Path("OK.ARJ"), "FILE_ID.DIZ", "Fine text.\r\n");
  std::string arj = dir.Read("OK.ARJ");
  std::string flipped = arj;
  // The writer stores the text unpacked, so it can be found in the archive. Changing one letter
  // keeps every length right and leaves only the CRC to give it away.
  flipped[flipped.find("Fine")] = 'L';
  dir.Write("CRC.ARJ", flipped);
  // Without its last 20 bytes the archive ends too early.
  dir.Write("CUT.ARJ", arj.substr(0, arj.size() - 20));
  dir.Write("EMPTY.ZIP", "");
  struct Case {
    ArchiveKind kind;
    const char* name;
    const char* message;
  };
  const std::vector<Case> cases = {
      {ArchiveKind::Zip, "BIG.ZIP",
       "cannot read FILE_ID.DIZ of $/BIG.ZIP: it is 70,000 bytes, "
       "more than 65,536"},
      {ArchiveKind::Arj, "CRC.ARJ",
       "not an ARJ archive $/CRC.ARJ: bad data CRC of FILE_ID.DIZ at "
       "offset "},
      {ArchiveKind::Arj, "CUT.ARJ", "not an ARJ archive $/CUT.ARJ: "},
      {ArchiveKind::Zip, "EMPTY.ZIP", "not a ZIP archive $/EMPTY.ZIP: empty file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The $ in the table stands for the temporary directory, whose path is known only at run time.
    std::string want = std::string("damaged: ") + c.message;
    want.replace(want.find('$'), 1, dir.path());
    // Only the start is compared, as the table leaves out endings such as the offset of the bad
    // CRC.
    EXPECT_EQ(Verdict(c.kind, c.name).substr(0, want.size()), want);
  }
  // Asked here and not required at the top, so that the cases above also run where arj is not
  // installed.
  if (testing::ToolInstalled("arj")) {
    ASSERT_EQ(Shell("cd '" + Path("in") + "' && arj a -y -m4 X.ARJ file_id.diz >/dev/null").status,
              0);
    EXPECT_EQ(Verdict(ArchiveKind::Arj, "in/X.ARJ"),
              "damaged: cannot read FILE_ID.DIZ of " + Path("in/X.ARJ") +
                  ": it is packed by ARJ method 4, which is not read here");
  }
  // A missing file is a failure of its own, not a damaged archive.
  EXPECT_THROW(Verdict(ArchiveKind::Zip, "GONE.ZIP"), RunError);
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// What PutDiz would refuse, Check refuses with the same words, and changes nothing.
TEST(ArchiveCheckTest, RefusesWhatTheRewriteWouldRefuse) {
  TempDir dir;
  std::unique_ptr<FileSystem> fs = MakeRealFileSystem();
  std::unique_ptr<ArchiveWriter> writer = MakeRealArchiveWriter(*fs, nullptr);
  struct Case {
    ArchiveKind kind;
    std::string bytes;  // empty: a sound archive that the writer makes
  };
  // The strings with zero bytes give their length, since a plain literal would end at the first
  // zero: the ARJ one would shrink from 4 bytes to 2.
  const std::vector<Case> cases = {
      {ArchiveKind::Zip, "PK\x03\x04 cut"},
      {ArchiveKind::Arj, std::string("\x60\xEA\x00\x01", 4)},
      {ArchiveKind::Lha, std::string("\x1d\x00-lh0-\x05\x00\x00\x00", 11)},
      {ArchiveKind::Pak, std::string("\x1a\x02JUNK\x00\x00", 8)},
      {ArchiveKind::Zip, ""},
      {ArchiveKind::Arj, ""},
      {ArchiveKind::Lha, ""},
      {ArchiveKind::Pak, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The number is raised here and used again below for the same file, so this line must come
    // first.
    const std::string path = dir.path() + "/A" + std::to_string(++n);
    SCOPED_TRACE(path);
    if (c.bytes.empty())
      writer->Create(c.kind, path, "README.TXT", "Read me.\r\n");
    else
      dir.Write("A" + std::to_string(n), c.bytes);
    const std::string before = dir.Read("A" + std::to_string(n));
    // Both start as sound and change only when a call throws, so two calls that succeed compare as
    // equal.
    std::string checked = "(sound)", written = "(sound)";
    try {
      writer->Check(c.kind, path);
    } catch (const DamagedArchive& e) {
      checked = e.what();
    }
    // Compared before PutDiz runs, because that call does change the sound archives.
    EXPECT_EQ(dir.Read("A" + std::to_string(n)), before);
    try {
      writer->PutDiz(c.kind, path, "New.\r\n", ArchiveOrigin::Other);
    } catch (const DamagedArchive& e) {
      written = e.what();
    }
    EXPECT_EQ(checked, written);
    // Equal words alone would also hold if neither call refused anything. This requires a refusal
    // for each of the four broken archives and none for the four made by the writer.
    EXPECT_EQ(checked == "(sound)", c.bytes.empty());
  }
}

}  // namespace
}  // namespace kovra
