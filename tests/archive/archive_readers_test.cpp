// Archives as the real tools make them, given a FILE_ID.DIZ on the real file system and judged by
// independent readers: each must list exactly one FILE_ID.DIZ, holding the new text, and every
// other member as it was, whichever way the archive was rewritten and whatever padding a
// transfer left after it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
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
using testing::ReadFile;
using testing::Shell;
using testing::Shelled;

using testing::TempDir;
using Members = std::map<std::string, std::string>;

// The box-drawing bytes lie above 0x7F and the line ends in CR LF, so a rewrite that re-encoded
// the text or changed its line end would fail the byte comparisons below. The space after each
// "\xC4" ends the hex escape, which would otherwise swallow any hex digit that followed it.
const std::string kNewDiz = "\xDA\xC4 The new description \xC4\xBF\r\n";

// The files the tools pack, the old description in two spellings among them.
const Members kFiles = {
    {"GAME.EXE", Noise(150000, 7)},
    {"README.TXT", "Read me.\r\n"},
    {"file_id.diz", "The author's old description.\r\n"},
    {"FILE_ID.DIZ", "An old one in capitals.\r\n"},
};

// What every reader must find after the rewrite: the files less any old description.
Members Expected(const std::vector<std::string>& packed) {
  // Takes the packed names in any order, since the result is a map. For GAME.EXE and file_id.diz
  // it gives GAME.EXE with its packed bytes and FILE_ID.DIZ with the new text. A name missing from
  // kFiles makes at() throw.
  Members m;
  for (const std::string& name : packed)
    if (name != "file_id.diz" && name != "FILE_ID.DIZ") m[name] = kFiles.at(name);
  // Set whether or not an old description was packed, because a rewrite must add one where there
  // was none.
  m["FILE_ID.DIZ"] = kNewDiz;
  return m;
}

// An independent reader: `list` prints the member names one a line, `extract` writes them into
// "$D"; both read the archive "$A" and fail on a damaged one.
struct Reader {
  // Names the reader in failure traces, and is what Made::unreadableBy is compared with.
  const char* label;
  const char* tool;
  // The integrity test comes before "&&" because a pipeline reports only the status of its last
  // command: a damaged archive must fail there, not be hidden by a sed or tail that succeeds.
  const char* list;
  const char* extract;
};

// bsdtar is fed from a pipe so that it cannot seek to the central directory and has to walk the
// members from the front. The other three can use the directory at the end, so the two views of
// the archive are checked against each other.
const Reader kZipReaders[] = {
    {"unzip", "unzip", "unzip -tqq \"$A\" >/dev/null && zipinfo -1 \"$A\"",
     "unzip -qq \"$A\" -d \"$D\""},
    {"7z", "7z", "7z t \"$A\" >/dev/null && 7z l -ba -slt \"$A\" | sed -n 's/^Path = //p'",
     "7z x -y -bd -o\"$D\" \"$A\" >/dev/null"},
    {"bsdtar from a pipe", "bsdtar", "cat \"$A\" | bsdtar -tf -",
     "cat \"$A\" | bsdtar -xf - -C \"$D\""},
    {"Python zipfile", "python3",
     "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
     "assert z.testzip() is None; print(\"\\n\".join(z.namelist()))' \"$A\"",
     "python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "
     "\"$A\" \"$D\""},
};

// lsar prints a line about the archive before the names, which "tail -n +2" drops. In the arj row
// arj itself tests and extracts, while lsar only supplies a plain list of names.
const Reader kArjReaders[] = {
    {"arj", "arj", "arj t \"$A\" >/dev/null && lsar \"$A\" | tail -n +2",
     "arj e -y \"$A\" \"$D/\" >/dev/null"},
    {"7z", "7z", "7z t \"$A\" >/dev/null && 7z l -ba -slt \"$A\" | sed -n 's/^Path = //p'",
     "7z x -y -bd -o\"$D\" \"$A\" >/dev/null"},
    {"unar", "unar", "lsar -t \"$A\" >/dev/null && lsar \"$A\" | tail -n +2",
     "unar -q -f -D -o \"$D\" \"$A\""},
};

// nomarch and arc extract into the current directory here, hence the "cd" into "$D"; "$A" must
// then be an absolute path to be found from there. nomarch pads its listing, so the first column
// is cut out and its blanks removed.
const Reader kPakReaders[] = {
    {"nomarch", "nomarch",
     "nomarch -t \"$A\" >/dev/null && nomarch -l \"$A\" | cut -f1 | tr -d ' '",
     "cd \"$D\" && nomarch \"$A\" >/dev/null"},
    {"arc", "arc", "arc t \"$A\" >/dev/null && lsar \"$A\" | tail -n +2",
     "cd \"$D\" && arc x \"$A\" >/dev/null"},
    {"unar", "unar", "lsar -t \"$A\" >/dev/null && lsar \"$A\" | tail -n +2",
     "unar -q -f -D -o \"$D\" \"$A\""},
};

// The names come from lsar in all three rows, so what sets the rows apart is the program that
// tests and extracts.
const Reader kLhaReaders[] = {
    {"lhasa", "lhasa", "lha t \"$A\" >/dev/null && lsar \"$A\" | tail -n +2",
     "cd \"$D\" && lha xq \"$A\""},
    {"unar", "unar", "lsar -t \"$A\" >/dev/null && lsar \"$A\" | tail -n +2",
     "unar -q -f -D -o \"$D\" \"$A\""},
    {"jlha", "jlha", "jlha t \"$A\" >/dev/null && lsar \"$A\" | tail -n +2",
     "cd \"$D\" && jlha xq \"$A\" >/dev/null"},
};

// How a case was made: a shell command run among the files, writing X.
struct Made {
  const char* label;
  const char* tool;
  // Must leave the archive under the name X in the "in" directory. Moving X.ZIP and the like to X
  // also clears that name, so the next command creates an archive instead of adding to the last
  // one. The pointer is borrowed: the text must outlive the Made.
  const char* command;
  // Has to match what the command packs, old descriptions included; Expected() leaves those out.
  std::vector<std::string> packed;
  // Compared with Reader::label, not with the program's name. Null keeps every reader.
  const char* unreadableBy = nullptr;  // a reader that cannot read the original either
};

// Keeps three directories apart: "in" holds the files to pack, "board" the archive being
// rewritten, "state" the writer's journals. A case goes through Make(), is rewritten by
// RewriteAndJudge() and is then checked by ExpectEveryReaderSees().
class RealReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, bytes] : kFiles) dir.Write("in/" + name, bytes);
    // This file makes the directory exist, and is the one entry the count at the end of
    // RewriteAndJudge() allows for.
    dir.Write("board/.keep", "");
    dir.Write("state/.keep", "");
    // Must precede the first PutDiz: without a state directory the writer does not journal but
    // copies, and the in-place way would go untested.
    writer->UseStateDirectory(dir.path() + "/state");
  }

  // Removes the X of the case before first, so a command that fails cannot pass off an old archive
  // as its own.
  std::string Make(const Made& m) {
    Shelled made = Shell("cd '" + dir.path() + "/in' && rm -f X && " + m.command);
    EXPECT_EQ(made.status, 0) << m.command << "\n" << made.output;
    return dir.Read("in/X");
  }

  // Every reader's verdict on the archive at `path`.
  void ExpectEveryReaderSees(const std::string& path, const Members& expected,
                             const std::vector<Reader>& readers) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : expected) names.push_back(name);
    for (const Reader& r : readers) {
      SCOPED_TRACE(r.label);
      // A fresh directory for each reader, or files extracted by an earlier one would be counted
      // as this one's.
      const std::string out = dir.path() + "/out-" + std::to_string(++outs);
      std::filesystem::create_directory(out);
      // The semicolon makes A and D shell variables that the whole command line can expand, not
      // just settings for its first program.
      const std::string vars = "A='" + path + "' D='" + out + "'; ";
      Shelled listed = Shell(vars + r.list);
      // A fatal failure leaves only this function, so the remaining readers are skipped but the
      // caller still cleans up and goes on.
      ASSERT_EQ(listed.status, 0) << listed.output;
      std::vector<std::string> seen;
      // Splits at newlines and skips empty lines: "A\n\nB\n" gives A and B. Text after the last
      // newline is not taken, so a list command must end its last name with one.
      for (size_t at = 0, nl; (nl = listed.output.find('\n', at)) != std::string::npos; at = nl + 1)
        if (nl > at) seen.push_back(listed.output.substr(at, nl - at));
      std::sort(seen.begin(), seen.end());
      // Names case-blind, as on DOS: some readers of old formats print them in small letters.
      auto lower = [](std::string s) {
        // Changes ASCII capitals only, 'A' (65) to 'a' (97); other bytes stay as they are whatever
        // the locale.
        for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        return s;
      };
      std::vector<std::string> want;
      for (const std::string& n : names) want.push_back(lower(n));
      for (std::string& n : seen) n = lower(n);
      std::sort(want.begin(), want.end());
      std::sort(seen.begin(), seen.end());
      // Compared as sorted vectors, not sets, so a second FILE_ID.DIZ in either spelling shows up
      // as an extra name. The extracted files could not show it, as one may overwrite the other.
      EXPECT_EQ(seen, want);
      Shelled extracted = Shell(vars + r.extract);
      ASSERT_EQ(extracted.status, 0) << extracted.output;
      Members got;
      // Read() takes a path relative to the temporary directory, so that prefix and its slash are
      // cut off: with "/t" as the directory, "/t/out-1/GAME.EXE" becomes "out-1/GAME.EXE".
      for (const auto& e : std::filesystem::directory_iterator(out))
        got[lower(e.path().filename())] = dir.Read(e.path().string().substr(dir.path().size() + 1));
      Members lowered;
      for (const auto& [name, bytes] : expected) lowered[lower(name)] = bytes;
      EXPECT_EQ(got, lowered);
    }
  }

  // The case's archive rewritten each way, bare and padded as XMODEM leaves it, and judged.
  void RewriteAndJudge(ArchiveKind kind, const Made& m, const std::vector<Reader>& readers) {
    SCOPED_TRACE(m.label);
    std::vector<Reader> judges;
    for (const Reader& r : readers)
      if (m.unreadableBy == nullptr || std::string(r.label) != m.unreadableBy) judges.push_back(r);
    const std::string original = Make(m);
    std::string padded = original;
    // Fills up to the next multiple of 128: 1000 bytes get 24 more, making 1024. A size that is
    // already a multiple gets a whole block of 128, so the padded archive always differs from the
    // bare one.
    padded.append(128 - original.size() % 128, '\x1A');
    for (const std::string* bytes : std::vector<const std::string*>{&original, &padded}) {
      for (ArchiveOrigin origin : {ArchiveOrigin::JustMovedIn, ArchiveOrigin::Other}) {
        SCOPED_TRACE(std::string(bytes == &padded ? "padded, " : "") +
                     (origin == ArchiveOrigin::JustMovedIn ? "just moved in" : "retained"));
        // arj and arc go by the name's extension; the others by the bytes.
        const std::string name = kind == ArchiveKind::Zip   ? "X.ZIP"
                                 : kind == ArchiveKind::Arj ? "X.ARJ"
                                 : kind == ArchiveKind::Lha ? "X.LZH"
                                                            : "X.PAK";
        const std::string path = dir.path() + "/board/" + name;
        // Written anew in every round, so each rewrite starts from the maker's bytes and not from
        // an archive already rewritten.
        dir.Write("board/" + name, *bytes);
        try {
          writer->PutDiz(kind, path, kNewDiz, origin);
        } catch (const RunError& e) {
          // Not fatal, so the other combinations still run and the readers still judge what the
          // failed rewrite left behind.
          ADD_FAILURE() << e.what();
        }
        ExpectEveryReaderSees(path, Expected(m.packed), judges);
        std::filesystem::remove(path);
        // With the archive removed only .keep may remain; anything more was left by the writer.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() + "/board"),
                                std::filesystem::directory_iterator()),
                  1)
            << "a temporary file is left";
      }
    }
  }

  TempDir dir;
  // Declared before the writer, which is built on *fs: members are initialised in this order and
  // destroyed in reverse.
  std::unique_ptr<FileSystem> fs = MakeRealFileSystem();
  std::unique_ptr<ArchiveWriter> writer = MakeRealArchiveWriter(*fs, nullptr);
  int outs = 0;
};

std::vector<Reader> All(const Reader* begin, const Reader* end) {
  return std::vector<Reader>(begin, end);
}

TEST_F(RealReadersTest, ZipArchivesOfEveryMakerHoldOneNewDescription) {
  for (const char* tool : {"zip", "unzip", "7z", "bsdtar", "python3"}) KOVRA_REQUIRE_TOOL(tool);
  const std::vector<std::string> all = {"GAME.EXE", "README.TXT", "file_id.diz"};
  // The old description stands first, last, between others, twice or not at all, since each place
  // leaves a different part of the archive to be moved. Writing to a pipe keeps zip from going
  // back to fill in sizes, which is what forces the data descriptors.
  const std::vector<Made> cases = {
      {"no old description",
       "zip",
       "zip -q X.ZIP GAME.EXE README.TXT && mv X.ZIP X",
       {"GAME.EXE", "README.TXT"}},
      {"the old one first", "zip", "zip -q X.ZIP file_id.diz GAME.EXE README.TXT && mv X.ZIP X",
       all},
      {"the old one last, streamed with data descriptors",
       "zip",
       "zip -q - GAME.EXE README.TXT FILE_ID.DIZ | cat > X",
       {"GAME.EXE", "README.TXT", "FILE_ID.DIZ"}},
      {"both spellings, a comment",
       "zip",
       "zip -q X.ZIP GAME.EXE file_id.diz README.TXT FILE_ID.DIZ && echo Call us | zip -qz X.ZIP "
       "&& "
       "mv X.ZIP X",
       {"GAME.EXE", "file_id.diz", "README.TXT", "FILE_ID.DIZ"}},
      {"ZIP64, the old one between", "zip",
       "zip -q -fz X.ZIP GAME.EXE file_id.diz README.TXT && mv X.ZIP X", all},
      {"a self-extracting stub, its offsets adjusted", "zip",
       "zip -q X.ZIP file_id.diz GAME.EXE README.TXT && printf 'MZ stub of a self-extractor' > X "
       "&& "
       "cat X.ZIP >> X && mv X X.ZIP && zip -qA X.ZIP && mv X.ZIP X",
       all, "bsdtar from a pipe"},  // it takes only a real executable for a stub
      {"7-Zip", "7z",
       "7z a -tzip -bd X.ZIP file_id.diz GAME.EXE README.TXT >/dev/null && mv X.ZIP X", all},
      {"7-Zip, BZip2 and LZMA", "7z",
       "7z a -tzip -mm=BZip2 -bd X.ZIP GAME.EXE file_id.diz >/dev/null && "
       "7z a -tzip -mm=LZMA -bd X.ZIP README.TXT >/dev/null && mv X.ZIP X",
       all},
      {"bsdtar", "bsdtar", "bsdtar --format zip -cf X GAME.EXE file_id.diz README.TXT", all},
      {"Python, stored and deflated", "python3",
       "python3 -c 'import zipfile; z = zipfile.ZipFile(\"X\", \"w\"); "
       "z.write(\"README.TXT\"); z.write(\"file_id.diz\"); "
       "z.write(\"GAME.EXE\", compress_type=zipfile.ZIP_DEFLATED); z.close()'",
       all},
  };
  for (const Made& m : cases)
    RewriteAndJudge(ArchiveKind::Zip, m, All(std::begin(kZipReaders), std::end(kZipReaders)));
}

// 65,535 members fit the plain end record; with FILE_ID.DIZ the archive needs ZIP64's.
TEST_F(RealReadersTest, AZipWhoseNewCountNeedsZip64GetsItsEndRecords) {
  for (const char* tool : {"unzip", "7z", "python3"}) KOVRA_REQUIRE_TOOL(tool);
  // 65,535 is the largest number the end record's 16-bit count can hold. The members are empty to
  // keep so many of them cheap.
  Shelled made = Shell("cd '" + dir.path() +
                       "/board' && python3 -c 'import zipfile\n"
                       "with zipfile.ZipFile(\"X.ZIP\", \"w\") as z:\n"
                       "  [z.writestr(\"M%05d\" % i, b\"\") for i in range(65535)]'");
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string path = dir.path() + "/board/X.ZIP";
  // Makes sure the original has no ZIP64 end record, so that one found to be needed later can only
  // come from the rewrite.
  ASSERT_EQ(dir.Read("board/X.ZIP").find(std::string("PK\x06\x06", 4)), std::string::npos);
  writer->PutDiz(ArchiveKind::Zip, path, kNewDiz, ArchiveOrigin::JustMovedIn);
  const std::string vars = "A='" + path + "'; ";
  Shelled python = Shell(vars +
                         "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                         "assert z.testzip() is None; n = z.namelist(); print(len(n), n[-1])' "
                         "\"$A\"");
  EXPECT_EQ(python.status, 0) << python.output;
  // 65,535 members and the new one; n[-1] also shows that the description is last in the
  // directory.
  EXPECT_EQ(python.output, "65536 FILE_ID.DIZ\n");
  Shelled unzip =
      Shell(vars + "unzip -tqq \"$A\" && zipinfo -1 \"$A\" | wc -l && unzip -p \"$A\" FILE_ID.DIZ");
  EXPECT_EQ(unzip.status, 0) << unzip.output;
  EXPECT_EQ(unzip.output, "65536\n" + kNewDiz);
  // The pipe hides 7z's own exit status, so its success line is counted instead.
  Shelled sevenZip = Shell(vars + "7z t \"$A\" | grep -c '^Everything is Ok'");
  EXPECT_EQ(sevenZip.output, "1\n");
}

TEST_F(RealReadersTest, ArjArchivesHoldOneNewDescriptionMarkedWithTheirHost) {
  for (const char* tool : {"arj", "7z", "unar"}) KOVRA_REQUIRE_TOOL(tool);
  const std::vector<std::string> all = {"GAME.EXE", "README.TXT", "file_id.diz"};
  // The first two cases are made again by index further down, the second for its archive comment;
  // new cases belong after them.
  const std::vector<Made> cases = {
      {"compressed, the old one between", "arj",
       "arj a -y X.ARJ GAME.EXE file_id.diz README.TXT >/dev/null && mv X.ARJ X", all},
      {"method 4, an archive comment, the old one last",
       "arj",
       "printf 'Call our board!\\r\\n' > C.TXT && arj a -y -m4 -zC.TXT X.ARJ README.TXT "
       "file_id.diz >/dev/null && mv X.ARJ X",
       {"README.TXT", "file_id.diz"}},
      {"stored",
       "arj",
       "arj a -y -m0 X.ARJ README.TXT GAME.EXE >/dev/null && mv X.ARJ X",
       {"README.TXT", "GAME.EXE"}},
  };
  for (const Made& m : cases)
    RewriteAndJudge(ArchiveKind::Arj, m, All(std::begin(kArjReaders), std::end(kArjReaders)));
  // Made here, on Linux: extracting the new member must not be taken for another system's file.
  dir.Write("board/X.ARJ", Make(cases[0]));
  writer->PutDiz(ArchiveKind::Arj, dir.path() + "/board/X.ARJ", kNewDiz, ArchiveOrigin::Other);
  Shelled x = Shell("cd '" + dir.path() + "/board' && arj x -y X.ARJ FILE_ID.DIZ");
  EXPECT_EQ(x.status, 0) << x.output;
  EXPECT_EQ(x.output.find("different OS"), std::string::npos) << x.output;
  // The comment stays where the archive's readers show it.
  dir.Write("board/C.ARJ", Make(cases[1]));
  writer->PutDiz(ArchiveKind::Arj, dir.path() + "/board/C.ARJ", kNewDiz, ArchiveOrigin::Other);
  Shelled listed = Shell("arj l '" + dir.path() + "/board/C.ARJ'");
  EXPECT_NE(listed.output.find("Call our board!"), std::string::npos) << listed.output;
}

TEST_F(RealReadersTest, PakArchivesHoldOneNewDescription) {
  for (const char* tool : {"arc", "nomarch", "unar"}) KOVRA_REQUIRE_TOOL(tool);
  const std::vector<Made> cases = {
      {"stored, the old one between",
       "arc",
       "arc as X.ARC GAME.EXE file_id.diz README.TXT >/dev/null && mv X.ARC X",
       {"GAME.EXE", "README.TXT", "file_id.diz"}},
      {"compressed, the old one first",
       "arc",
       "arc a X.ARC file_id.diz README.TXT >/dev/null && mv X.ARC X",
       {"README.TXT", "file_id.diz"}},
  };
  for (const Made& m : cases)
    RewriteAndJudge(ArchiveKind::Pak, m, All(std::begin(kPakReaders), std::end(kPakReaders)));
}

// Made by jlha at header levels 0, 1 and 2, compressed (-lh5-, -lh6-, -lh7-) and stored.
TEST_F(RealReadersTest, LhaArchivesOfEveryHeaderLevelHoldOneNewDescription) {
  for (const char* tool : {"jlha", "lhasa", "unar"}) KOVRA_REQUIRE_TOOL(tool);
  const std::vector<std::string> all = {"GAME.EXE", "README.TXT", "file_id.diz"};
  for (const char* options : {"a0o5", "a1o6", "a2o7", "a0z", "a2z"}) {
    // A named string, because Made keeps only the pointer from c_str(); it has to live until
    // RewriteAndJudge() returns.
    const std::string command = std::string("jlha ") + options +
                                " X.LZH GAME.EXE file_id.diz README.TXT >/dev/null && mv X.LZH X";
    RewriteAndJudge(ArchiveKind::Lha, Made{options, "jlha", command.c_str(), all},
                    All(std::begin(kLhaReaders), std::end(kLhaReaders)));
  }
}

}  // namespace
}  // namespace kovra
