// The in-process ZIP writer: which way each archive is rewritten, what stays byte for byte, and
// what real readers make of the result.
#include "archive/archive_zip.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <tuple>

#include "archive/archive.h"
#include "archive/archive_common.h"
#include "archive/real_tools.h"
#include "platform/posix.h"
#include "platform/runerror.h"
#include "support/fakes.h"
#include "support/shell.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::Noise;
using testing::ReadFile;
using testing::Shell;
using testing::Shelled;

using testing::MemoryFileSystem;
using testing::TempDir;

// 24 bytes in all, with bytes above 0x7F and CRLF line ends, so a description that was recoded or
// had its line ends changed on the way through would no longer compare equal.
const std::string kDiz = "\xDA\xC4 KOVRA \xC4\xBF\r\n\xC0\xC4 two \xC4\xD9\r\n";

using MemberList = std::vector<std::pair<std::string, std::string>>;

// An archive as libzip writes it, deflated where that pays.
std::string LibzipArchive(const TempDir& dir, const MemberList& members,
                          const std::string& comment = "") {
  // Calls with the same directory share this one path, so an archive lasts beyond the next call
  // only as the returned string.
  const std::string path = dir.path() + "/made.zip";
  std::remove(path.c_str());
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, data] : members) {
    // The final 0 leaves the buffer with the caller: libzip neither copies nor frees it and reads
    // it as late as zip_close, so `members` must stay alive until then.
    zip_source_t* source = zip_source_buffer(z, data.data(), data.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), source, ZIP_FL_ENC_CP437), 0);
  }
  if (!comment.empty())
    zip_set_archive_comment(z, comment.data(), static_cast<zip_uint16_t>(comment.size()));
  // libzip writes the archive out here, so the file can be read back only after this call.
  EXPECT_EQ(zip_close(z), 0);
  return ReadFile(path);
}

// An archive as Info-ZIP's zip writes it into out.zip with `command`, from files named as the
// members.
std::string InfoZipArchive(const TempDir& dir, const MemberList& members,
                           const std::string& command) {
  // Files from earlier calls stay in in/, so `command` has to name the members it wants instead of
  // taking whatever lies there.
  for (const auto& [name, data] : members) dir.Write("in/" + name, data);
  // zip adds to an archive that already exists, so a leftover out.zip would bring its old members
  // into this one.
  Shelled made = Shell("cd '" + dir.path() + "/in' && rm -f out.zip && " + command);
  EXPECT_EQ(made.status, 0) << made.output;
  return ReadFile(dir.path() + "/in/out.zip");
}

// The archive being rewritten lives in the in-memory `host`, while `disk` is a real directory for
// what outside tools must read or write. Results therefore go from host.Bytes through Unzip to
// reach a real reader.
class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro returns from the function it stands in, and a skip or fatal failure in SetUp keeps
    // the test body from running.
    KOVRA_REQUIRE_TOOL("unzip");
    host.AddDirectory("files");
    host.AddDirectory("state");
    writer->UseStateDirectory("state");
    // Logs each operation as "op path", the form Did searches. A test that assigns its own hook
    // replaces this one, and `ops` then stays as it was.
    host.hook = [this](const std::string& op, const std::string& path) {
      ops.push_back(op + " " + path);
    };
  }

  // What unzip makes of `bytes`: the test's verdict, and FILE_ID.DIZ as it extracts it.
  std::pair<Shelled, std::string> Unzip(const std::string& bytes) {
    // check.zip stays on disk after the call, and some tests run further tools on it, so it holds
    // the bytes of the latest Unzip.
    disk.Write("check.zip", bytes);
    const std::string path = disk.path() + "/check.zip";
    return {Shell("unzip -t '" + path + "'"), Shell("unzip -p '" + path + "' FILE_ID.DIZ").output};
  }

  void ExpectSoundWithDiz(const std::string& bytes) {
    auto [tested, diz] = Unzip(bytes);
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_EQ(diz, kDiz);
  }

  // Matches from the start of a log entry. A trailing space in the prefix, as in "copy ", pins the
  // whole operation name instead of any name beginning that way.
  bool Did(const std::string& opPrefix) const {
    for (const std::string& op : ops)
      if (op.rfind(opPrefix, 0) == 0) return true;
    return false;
  }

  TempDir disk;
  MemoryFileSystem host;
  std::vector<std::string> ops;
  // Built from `host`, so it must be declared after it: members are initialised in order of
  // declaration and destroyed in reverse.
  std::unique_ptr<ArchiveWriter> writer = MakeRealArchiveWriter(host, nullptr);
};

// The order matters to callers: one replaces index 1 as GAME.EXE, another inserts right after
// README.TXT.
MemberList Members() {
  return {{"README.TXT", "Read me.\r\n"},
          {"GAME.EXE", Noise(100000, 1)},
          {"LEVELS.DAT", std::string(5000, 'L')}};
}

// Tells the ways apart by two signs: whether the name still leads to the same file afterwards, and
// whether a "copy" operation was logged. Both must agree with the expected way in each case.
TEST_F(ZipWriterTest, EachArchiveIsRewrittenTheWayItAllows) {
  enum class Way { InPlace, CopyPrefix, Libzip };
  struct Case {
    const char* label;
    std::string bytes;
    ArchiveOrigin origin;
    bool secondLink;
    Way way;
  };
  const std::string plain = LibzipArchive(disk, Members());
  KOVRA_REQUIRE_TOOL("zip");
  MemberList oldFirst = Members();
  oldFirst[1].second = Noise(2000000, 3);  // GAME.EXE, stored: more than an in-place move takes
  oldFirst.emplace_back("file_id.diz", "The old one.\r\n");
  MemberList small = Members();
  small.emplace_back("file_id.diz", "The old one.\r\n");
  // The command leaves out GAME.EXE though `small` holds it, so only LEVELS.DAT, 5,000 equal
  // letters that deflate to very little, follows the old description.
  const std::string withOld =
      InfoZipArchive(disk, small, "zip -q out.zip README.TXT file_id.diz LEVELS.DAT");
  // JustMovedIn allows a rewrite in place unless a second link shares the file or too much data
  // would have to move; the cases with Other expect a copy even for the same bytes.
  const std::vector<Case> cases = {
      {"just moved in", plain, ArchiveOrigin::JustMovedIn, false, Way::InPlace},
      {"just moved in, with a second link", plain, ArchiveOrigin::JustMovedIn, true,
       Way::CopyPrefix},
      {"retained", plain, ArchiveOrigin::Other, false, Way::CopyPrefix},
      {"streamed, with data descriptors",
       InfoZipArchive(disk, Members(), "zip -q - README.TXT GAME.EXE LEVELS.DAT | cat > out.zip"),
       ArchiveOrigin::JustMovedIn, false, Way::InPlace},
      {"ZIP64", InfoZipArchive(disk, Members(), "zip -q -fz out.zip README.TXT GAME.EXE"),
       ArchiveOrigin::JustMovedIn, false, Way::InPlace},
      {"ZIP64, retained", InfoZipArchive(disk, Members(), "zip -q -fz out.zip README.TXT GAME.EXE"),
       ArchiveOrigin::Other, false, Way::CopyPrefix},
      // The members after the old description move down over it: in place when they are few.
      {"an old description before a small member", withOld, ArchiveOrigin::JustMovedIn, false,
       Way::InPlace},
      {"an old description before a large member",
       InfoZipArchive(disk, oldFirst, "zip -q -0 out.zip file_id.diz GAME.EXE README.TXT"),
       ArchiveOrigin::JustMovedIn, false, Way::CopyPrefix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    host.AddFile("files/GAME.ZIP", c.bytes);
    if (c.secondLink) host.Link("files/GAME.ZIP", "files/OTHER.ZIP");
    // A rewrite that makes a new file has to carry these over, and the checks below expect the
    // same values whichever way was taken.
    host.SetMode("files/GAME.ZIP", 0640, 1000, 100);
    FileStat before = host.Stat("files/GAME.ZIP");
    // Drops what the setup and the earlier cases logged, so that Did speaks of this PutDiz alone.
    ops.clear();

    writer->PutDiz(ArchiveKind::Zip, "files/GAME.ZIP", kDiz, c.origin);

    const std::string after = host.Bytes("files/GAME.ZIP");
    ExpectSoundWithDiz(after);
    FileStat now = host.Stat("files/GAME.ZIP");
    EXPECT_EQ(now.SameFile(before), c.way == Way::InPlace);
    EXPECT_EQ(now.mode, 0640u);
    EXPECT_EQ(now.uid, 1000u);
    EXPECT_EQ(now.gid, 100u);
    // Only the copying way copies the members' bytes unchanged, in the kernel.
    EXPECT_EQ(Did("copy "), c.way == Way::CopyPrefix);
    if (c.way != Way::Libzip) {
      // Everything before the old description's local header, or else before the old central
      // directory: every member, header and data.
      size_t kept = c.bytes.find(std::string("PK\x01\x02", 4));
      // Local headers come before the central directory, so the first hit is the name in the old
      // member's local header.
      size_t old = c.bytes.find("file_id.diz");
      // A local header has 30 fixed bytes before the name. With file_id.diz as first member the
      // name is found at 30, so `kept` becomes 0 and no prefix is left to compare.
      if (old != std::string::npos && old < kept) kept = old - 30;
      ASSERT_NE(kept, std::string::npos);
      EXPECT_EQ(after.substr(0, kept), c.bytes.substr(0, kept));
      // The old text is 14 bytes, too short for deflate to gain anything, so it lies readable in
      // the input and a plain search would find a remnant.
      EXPECT_EQ(after.find("The old one."), std::string::npos);
    }
    if (c.secondLink) {
      // The copying way replaces one name only; the other link must still lead to the untouched
      // original.
      EXPECT_EQ(host.Bytes("files/OTHER.ZIP"), c.bytes);
    }
    // No temporary file may be left beside the archive.
    for (const auto& [path, bytes] : host.Snapshot()) {
      EXPECT_TRUE(path == "files/GAME.ZIP" || path == "files/OTHER.ZIP") << path;
    }
    // Whatever the writer keeps here during a rewrite must be gone once PutDiz has returned.
    EXPECT_TRUE(host.List("state").empty());
    if (c.secondLink) host.Remove("files/OTHER.ZIP");
    host.Remove("files/GAME.ZIP");
  }
}

TEST_F(ZipWriterTest, RewritingAgainWritesOverTheOldDescriptionAtTheEnd) {
  host.AddFile("files/GAME.ZIP", LibzipArchive(disk, Members(), "Call our board!"));
  writer->PutDiz(ArchiveKind::Zip, "files/GAME.ZIP", "first\r\n", ArchiveOrigin::JustMovedIn);
  const size_t once = host.Bytes("files/GAME.ZIP").size();
  // The origin changes between the calls, so a description that one way wrote is replaced by the
  // other.
  writer->PutDiz(ArchiveKind::Zip, "files/GAME.ZIP", "other\r\n", ArchiveOrigin::Other);
  writer->PutDiz(ArchiveKind::Zip, "files/GAME.ZIP", kDiz, ArchiveOrigin::JustMovedIn);

  const std::string after = host.Bytes("files/GAME.ZIP");
  // "first\r\n" is 7 bytes and kDiz 24, so the archive must grow by exactly 17. A leftover copy of
  // an earlier description or a second directory entry would make it larger.
  EXPECT_EQ(after.size(), once + kDiz.size() - 7);
  ExpectSoundWithDiz(after);
  // Reads the check.zip that ExpectSoundWithDiz has just written, so it must come after that call.
  Shelled comment = Shell("unzip -z '" + disk.path() + "/check.zip'");
  EXPECT_NE(comment.output.find("Call our board!"), std::string::npos) << comment.output;
}

TEST_F(ZipWriterTest, EverySpellingLeavesDirectoryAndBytesWhereverItLies) {
  MemberList members = Members();
  // Puts one old spelling between other members and the next line puts another after them, so that
  // data on both sides of a removed member is covered.
  members.insert(members.begin() + 1, {"file_id.diz", "old lower\r\n"});
  members.emplace_back("File_Id.Diz", "old mixed\r\n");
  // A FILE_ID.DIZ in a subdirectory is an ordinary member and must survive. Its upper-case name
  // also keeps it clear of the case-sensitive searches below.
  members.emplace_back("DOCS/FILE_ID.DIZ", "inner\r\n");
  for (ArchiveOrigin origin : {ArchiveOrigin::JustMovedIn, ArchiveOrigin::Other}) {
    host.AddFile("files/GAME.ZIP", LibzipArchive(disk, members));
    writer->PutDiz(ArchiveKind::Zip, "files/GAME.ZIP", kDiz, origin);
    ExpectSoundWithDiz(host.Bytes("files/GAME.ZIP"));
    // Nothing of the old members stays, for readers that walk the local headers.
    for (const char* old : {"old lower", "old mixed", "file_id.diz", "File_Id.Diz"})
      EXPECT_EQ(host.Bytes("files/GAME.ZIP").find(old), std::string::npos) << old;
    Shelled listed = Shell("zipinfo -1 '" + disk.path() + "/check.zip'");
    // The members that stay keep their order, and the new description comes last.
    EXPECT_EQ(listed.output, "README.TXT\nGAME.EXE\nLEVELS.DAT\nDOCS/FILE_ID.DIZ\nFILE_ID.DIZ\n");
    host.Remove("files/GAME.ZIP");
  }
}

// Both kinds of message arrive as DamagedArchive: "not a ZIP archive" for bytes that do not hold
// together, "cannot rewrite" for archives the writer declines to change.
TEST_F(ZipWriterTest, DamagedArchivesAreToldAsSuchAndLeftAsTheyWere) {
  const std::string good = LibzipArchive(disk, Members());
  std::string badName = good;
  // The first hit is the local header, which now says REAXME.TXT while the central directory still
  // says README.TXT.
  badName[good.find("README.TXT") + 3] = 'X';  // in the local header only
  std::string badDirectory = good;
  // Spoils the third byte of the first directory entry's signature.
  badDirectory[good.find(std::string("PK\x01\x02", 4)) + 2] = 'Q';
  std::string split = good;
  // Without an archive comment the end record is exactly the last 22 bytes, and its disk number
  // starts 4 bytes in.
  split[split.size() - 22 + 4] = 1;  // the end record's disk number
  // Cases that give just this prefix leave the rest of the message open. The truncated one loses
  // 30 bytes: the whole 22-byte end record and 8 bytes of the directory before it.
  const std::string damaged = "not a ZIP archive files/GAME.ZIP: ";
  // The counts follow from the bytes added: "MZ stub\r\n" is 9, and 100 bytes of padding plus "x"
  // make 101.
  const std::string kept = "cannot rewrite files/GAME.ZIP: ";
  // The reason says what was found, so that no reader that reads the archive contradicts it.
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"empty file", "", damaged + "empty file"},
      {"text", "Not an archive at all.\r\n", damaged + "no end of central directory record"},
      {"truncated", good.substr(0, good.size() - 30), damaged},
      {"local header disagrees", badName,
       damaged + "a local header disagrees with the central directory at offset 0"},
      {"directory entry damaged", badDirectory, damaged},
      {"a stub the offsets do not count", "MZ stub\r\n" + good,
       kept + "9 bytes before the archive that its offsets do not count"},
      {"bytes after the end", good + std::string(1777, 'x'),
       kept + "1,777 bytes after the end of the archive"},
      {"a tail of ^Z as long as a block", good + std::string(1024, '\x1A'),
       kept + "1,024 bytes after the end of the archive"},
      {"padding, then something else", good + std::string(100, '\x1A') + "x",
       kept + "101 bytes after the end of the archive"},
      {"split", split, kept + "split ZIP archives are not handled"},
  };
  for (const auto& [label, bytes, reason] : cases) {
    SCOPED_TRACE(label);
    host.AddFile("files/GAME.ZIP", bytes);
    for (ArchiveOrigin origin : {ArchiveOrigin::JustMovedIn, ArchiveOrigin::Other}) {
      try {
        writer->PutDiz(ArchiveKind::Zip, "files/GAME.ZIP", kDiz, origin);
        ADD_FAILURE() << "no DamagedArchive";
      } catch (const DamagedArchive& e) {
        // With position 0, rfind can match only at the start, so this is a prefix test.
        EXPECT_EQ(std::string(e.what()).rfind(reason, 0), 0u) << e.what();
      }
      // Comparing the whole snapshot also shows that no temporary or state file was left behind.
      EXPECT_EQ(host.Snapshot(), (std::map<std::string, std::string>{{"files/GAME.ZIP", bytes}}));
    }
    host.Remove("files/GAME.ZIP");
  }
}

TEST_F(ZipWriterTest, AFullDiskIsAFailureOfTheSystemNamingTheArchive) {
  host.AddFile("files/GAME.ZIP", LibzipArchive(disk, Members()));
  const std::string before = host.Bytes("files/GAME.ZIP");
  // Replaces the logging hook and makes every write and copy fail, so each way stops at its first
  // attempt to store anything.
  host.hook = [](const std::string& op, const std::string& path) {
    if (op == "write" || op == "copy")
      throw RunError("cannot write", path, "No space left on device");
  };
  for (ArchiveOrigin origin : {ArchiveOrigin::JustMovedIn, ArchiveOrigin::Other}) {
    try {
      writer->PutDiz(ArchiveKind::Zip, "files/GAME.ZIP", kDiz, origin);
      ADD_FAILURE() << "no RunError";
    } catch (const DamagedArchive& e) {
      // A full disk says nothing about the archive's contents, so a verdict of damage is a failure
      // here; this handler stands first so that the one for RunError cannot take it.
      ADD_FAILURE() << e.what();
    } catch (const RunError& e) {
      // The messages show where each way stops: the copying one while writing the new archive, the
      // one in place while recording the rewrite, before the archive itself has changed.
      EXPECT_STREQ(e.what(),
                   origin == ArchiveOrigin::Other
                       ? "cannot write the new archive files/GAME.ZIP: No space left on device"
                       : "cannot record the rewrite of files/GAME.ZIP: No space left on device");
    }
    EXPECT_EQ(host.Snapshot(), (std::map<std::string, std::string>{{"files/GAME.ZIP", before}}));
  }
}

// A local user who renames a link (or any other file) over the temporary copy of a copying
// rewrite must not get it renamed over the upload: the rewrite fails and the archive stays.
TEST_F(ZipWriterTest, ATemporaryCopySwappedBeforeItsRenameIsNeverRenamedOverTheArchive) {
  struct Case {
    const char* label;
    ArchiveKind kind;
    bool batch;
    bool link;  // a symbolic link, else another regular file
  };
  const Case cases[] = {
      {"ZIP, a link", ArchiveKind::Zip, false, true},
      {"ZIP in a batch, another file", ArchiveKind::Zip, true, false},
      {"ARJ, another file", ArchiveKind::Arj, false, false},
      {"ARJ in a batch, a link", ArchiveKind::Arj, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Create and the reading of `before` must run without the swap.
    host.hook = nullptr;
    writer->Create(c.kind, "files/GAME.X", "README.TXT", "Read me.\r\n");
    const std::string before = host.Bytes("files/GAME.X");
    // The temporary is finished once its mode is set; the swap lands at the next look at it.
    std::set<std::string> finished;
    // Set while the hook itself works on the file system, so that operations it causes do not
    // start a second swap.
    bool swapping = false;
    host.hook = [&](const std::string& op, const std::string& path) {
      if (swapping || !posix::IsTempName(posix::BaseName(path))) return;
      if (op == "chmod") finished.insert(path);
      // Ignores looks at a temporary before its chmod, when the writer is still filling it.
      if (op != "stat" || !finished.count(path)) return;
      swapping = true;
      host.Remove(path);
      if (c.link)
        host.AddLink(path);
      else
        host.AddFile(path, "planted");
      swapping = false;
      // One swap for each finished temporary; it would take another chmod on that path to arm the
      // hook again.
      finished.erase(path);
    };
    std::string failure;
    if (c.batch) {
      std::vector<DizJob> jobs = {{c.kind, "files/GAME.X", kDiz, ArchiveOrigin::Other, {}, {}}};
      writer->PutDizBatch(jobs);
      // A batch reports the failure in the job instead of throwing it, so the message is taken
      // from there.
      EXPECT_EQ(jobs[0].outcome, DizJob::Outcome::Failed);
      if (jobs[0].error) failure = jobs[0].error->what();
    } else {
      try {
        writer->PutDiz(c.kind, "files/GAME.X", kDiz, ArchiveOrigin::Other);
      } catch (const RunError& e) {
        failure = e.what();
      }
    }
    // The hook refers to locals of this iteration, so it must be gone before they are, and before
    // the checks below use `host`.
    host.hook = nullptr;
    // The rest of the temporary's name is not known here, so the message is checked in two pieces,
    // before and after it.
    EXPECT_EQ(failure.rfind(
                  "cannot replace the archive files/GAME.X: its temporary copy files/.kovra-", 0),
              0u)
        << failure;
    EXPECT_NE(failure.find(" was replaced by another file"), std::string::npos) << failure;
    // A planted link renamed over the archive would show here as another kind of file.
    EXPECT_EQ(host.Stat("files/GAME.X").kind, FileKind::Regular);
    EXPECT_EQ(host.Bytes("files/GAME.X"), before);
    // The planted file may still be there; the test does not ask for its removal, but clears it
    // for the next case.
    for (const auto& [path, bytes] : host.Snapshot())
      if (path != "files/GAME.X") host.Remove(path);
    host.Remove("files/GAME.X");
  }
}

}  // namespace
}  // namespace kovra
