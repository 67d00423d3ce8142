/*
 * Tests the archive writer against real archives: fixtures are built with libzip, with the arj
 * tool or byte by byte, FILE_ID.DIZ is put in, and the result is judged by independent readers
 * such as unzip, lhasa, lsar and unar. ArchiveTest owns a temporary directory, a fake environment
 * and the writer under test; ArchiveKindTest runs the same tests over the rows of kKinds.
 * ExternalArchiverTest replaces the archiver with shell scripts that record how they were called.
 * Many tests end by listing the temporary directory, so helpers must remove whatever they put
 * there. The last test needs no files and checks that verdicts on archives are remembered.
 */
#include "archive/archive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "archive/archive_common.h"
#include "archive/real_tools.h"
#include "platform/filesystem.h"
#include "platform/runerror.h"
#include "support/failure.h"
#include "support/fakes.h"
#include "support/shell.h"

namespace kovra {
namespace {

using testing::Noise;
using testing::ReadFile;
using testing::Shell;
using testing::Shelled;

namespace fs = std::filesystem;
using archive_internal::Crc16;
using archive_internal::PutLe16;
using archive_internal::PutLe32;

using MemberList = std::vector<std::pair<std::string, std::string>>;

// Member contents, compared byte for byte but shown by size and CRC when they differ.
struct Bytes {
  // Held raw, NUL and high bytes included; nothing here treats the contents as text.
  std::string bytes;
  // Needed by the map's operator[], as in expected["FILE_ID.DIZ"] = kDiz, which first makes an
  // empty value and then assigns to it.
  Bytes() = default;
  // The implicit conversion also lets a Members map be built from the iterators of a MemberList,
  // whose pairs hold plain strings.
  Bytes(std::string b) : bytes(std::move(b)) {}  // NOLINT: implicit, for map literals
  // Reads up to the first NUL, so contents with a zero byte must come in as a std::string with an
  // explicit length.
  Bytes(const char* b) : bytes(b) {}             // NOLINT: as above
  bool operator==(const Bytes& other) const { return bytes == other.bytes; }
};
// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it must stay in
// the same namespace as Bytes. Eight hex digits and the NUL fit easily in the 16-byte buffer.
void PrintTo(const Bytes& b, std::ostream* os) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", archive_internal::Crc32(b.bytes));
  *os << b.bytes.size() << " bytes, CRC-32 " << crc;
}
using Members = std::map<std::string, Bytes>;

// Mixes high bytes, control bytes and CRLF line ends, so a writer that converts text or line ends
// would be caught. It holds no NUL, which would cut the literal short, and no 0x90, which has a
// special meaning in packed PAK data.
const std::string kDiz =
    "\xDA\xC4\xC4 KOVRA TEST \xC4\xC4\xBF\r\n\xB3 line two \x01\x02 \xB3\r\n\xC0\xC4\xD9\r\n";
// Its 28 bytes enter into offsets that tests expect, such as the 59 in the PAK record test, so a
// change of length must be carried over there.
const std::string kReadme = "Read me first.\r\nThen play.\r\n";

// Deterministic bytes that do not compress to nothing and hold every byte value.
// Test paths are made by mkdtemp and the tests' own names, so they never hold a quote.
std::string Q(const std::string& s) {
  // Single quotes stop the shell from expanding anything inside. A quote within `s` would end the
  // string early, hence the condition on paths above.
  return "'" + s + "'";
}

// Binary mode writes the bytes unchanged, and trunc replaces an older file. The stream is closed
// on return, so a shell command started next sees the whole file.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Not recursive, and it includes directories. Comparing the whole set with the expected names
// shows up temporary files or journals the writer failed to remove.
std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Every regular file under `dir`, by relative path.
Members ReadTree(const std::string& dir) {
  // Directories themselves are not recorded, so an empty one goes unnoticed; a file in one appears
  // under a key such as "DOCS/FILE_ID.DIZ".
  Members files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).string()] = ReadFile(entry.path());
    }
  }
  return files;
}

// Compares the whole name, so "File_Id.Diz" matches but "DOCS/FILE_ID.DIZ" does not; this is what
// limits CountDiz() to the top level. Only ASCII letters are folded, independent of the locale.
bool IsDizAnyCase(const std::string& name) {
  std::string upper;
  for (char c : name) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  return upper == "FILE_ID.DIZ";
}

// Hand-made LHA members, for Debian has no LHA writer. Each is stored (-lh0-).
std::string LhaLevel0(const std::string& name, const std::string& data) {
  // Room for the header size and the checksum, which can be filled in only when the rest of the
  // header is complete.
  std::string h(2, '\0');
  h += "-lh0-";
  // The packed and the original size are equal because the data is stored.
  PutLe32(h, static_cast<uint32_t>(data.size()));
  PutLe32(h, static_cast<uint32_t>(data.size()));
  PutLe32(h, 0x5A8E6000);  // 2025-04-14 12:00:00
  h.push_back(0x20);
  // The header level, at offset 20 of the header in levels 0, 1 and 2 alike; a later test reads it
  // back from there.
  h.push_back(0);
  // The name length is one byte, and so is the header size below, which limits names to 233 bytes
  // here.
  h.push_back(static_cast<char>(name.size()));
  h += name;
  PutLe16(h, Crc16(data));
  unsigned sum = 0;
  // The checksum is the sum of the bytes after the first two, cut to eight bits when it is stored.
  // Changing a single name byte therefore makes it fail.
  for (size_t i = 2; i < h.size(); ++i) sum += static_cast<uint8_t>(h[i]);
  // Counts the header without its first two bytes: for "README.TXT" the header has 22 + 10 + 2 =
  // 34 bytes, so 32 is stored.
  h[0] = static_cast<char>(h.size() - 2);
  h[1] = static_cast<char>(sum);
  return h + data;
}

// The type byte comes first and the body follows; LhaExt(0x02, "DOCS") gives 5 bytes. ChainExts()
// adds the size field.
std::string LhaExt(uint8_t type, const std::string& body) {
  std::string e(1, static_cast<char>(type));
  return e + body;
}

// Extended headers are given without their size fields; this chains them.
std::string ChainExts(const std::vector<std::string>& exts) {
  std::string out;
  for (size_t i = 0; i < exts.size(); ++i) {
    out += exts[i];
    // Each extension is followed by the size of the next one, its own trailing size field
    // included, and the last by 0. For extensions of 3 and 5 bytes the chain is 3 bytes, the value
    // 7, 5 bytes, the value 0: 12 bytes in all.
    PutLe16(out, static_cast<uint16_t>(i + 1 < exts.size() ? exts[i + 1].size() + 2 : 0));
  }
  return out;
}

// The size of the first extension belongs in the base header, since no extension stands before it
// to carry it. It is 0 for an empty chain, which readers take as no extensions; a 3-byte extension
// gives 5.
uint16_t FirstExtSize(const std::vector<std::string>& exts) {
  return exts.empty() ? 0 : static_cast<uint16_t>(exts[0].size() + 2);
}

// A level-1 member: a base header much like level 0, then a chain of extensions, then the data.
// The name stays in the base header and the directory goes into extension 0x02, with 0xFF between
// its parts as MakeLha() prepares it.
std::string LhaLevel1(const std::string& name, const std::string& dir, const std::string& data) {
  std::vector<std::string> exts = {LhaExt(0x40, std::string("\x20\x00", 2))};
  if (!dir.empty()) exts.push_back(LhaExt(0x02, dir));
  std::string chain = ChainExts(exts);
  std::string h(2, '\0');
  h += "-lh0-";
  // In level 1 the packed size also covers the extensions, so that a reader that ignores them can
  // still skip to the next member. With 28 bytes of data and only the 3-byte extension, the chain
  // is 5 bytes and the field holds 33.
  PutLe32(h, static_cast<uint32_t>(data.size() + chain.size()));
  PutLe32(h, static_cast<uint32_t>(data.size()));
  PutLe32(h, 0x5A8E6000);
  h.push_back(0x20);
  h.push_back(1);
  h.push_back(static_cast<char>(name.size()));
  h += name;
  PutLe16(h, Crc16(data));
  h.push_back('M');
  // Must be the last field of the base header, directly before the chain it describes.
  PutLe16(h, FirstExtSize(exts));
  unsigned sum = 0;
  // Size and checksum cover the base header alone; the chain is appended afterwards and must not
  // be counted.
  for (size_t i = 2; i < h.size(); ++i) sum += static_cast<uint8_t>(h[i]);
  h[0] = static_cast<char>(h.size() - 2);
  h[1] = static_cast<char>(sum);
  return h + chain + data;
}

// A level-2 member: the name and the directory are both extensions, the size field covers the
// whole header, and a CRC in extension 0x00 takes the place of the one-byte checksum.
std::string LhaLevel2(const std::string& name, const std::string& dir, const std::string& data) {
  // The CRC extension starts out with two zero bytes, because the CRC is computed over the header
  // with its own field at zero.
  std::vector<std::string> exts = {LhaExt(0x00, std::string(2, '\0')), LhaExt(0x01, name)};
  if (!dir.empty()) exts.push_back(LhaExt(0x02, dir));
  std::string h(2, '\0');
  h += "-lh0-";
  PutLe32(h, static_cast<uint32_t>(data.size()));
  PutLe32(h, static_cast<uint32_t>(data.size()));
  // Level 2 stores Unix time, not the packed MS-DOS date; this is 2025-04-14 12:00:00 UTC.
  PutLe32(h, 1744632000);
  h.push_back(0x20);
  h.push_back(2);
  PutLe16(h, Crc16(data));
  h.push_back('U');
  PutLe16(h, FirstExtSize(exts));
  // The chain starts at h.size() with the type byte of extension 0x00, so its CRC field is one
  // byte further on. The fixed part is 26 bytes long, which puts the CRC at offset 27. It must be
  // taken before the chain is appended.
  size_t crcAt = h.size() + 1;
  h += ChainExts(exts);
  // A header whose size has a low byte of 0 would start with a zero byte and be read as the end
  // marker. One byte of padding turns 256 into 257.
  if ((h.size() & 0xFF) == 0) h.push_back('\0');
  // The full header size in 16 bits, low byte first. It must be set before the CRC is taken, since
  // the CRC covers it.
  h[0] = static_cast<char>(h.size() & 0xFF);
  h[1] = static_cast<char>(h.size() >> 8);
  // Taken over the complete header, any padding included, while the CRC field is still zero; only
  // then is the field filled in.
  uint16_t crc = Crc16(h);
  h[crcAt] = static_cast<char>(crc & 0xFF);
  h[crcAt + 1] = static_cast<char>(crc >> 8);
  return h + data;
}

// Levels 0, 1 and 2 in turn; a name with a directory goes into a level-1 or level-2 header.
std::string MakeLha(const MemberList& members) {
  std::string out;
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& [path, data] = members[i];
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // LHA separates the parts of a directory by 0xFF in its extension, not by a slash.
    for (char& c : dir) {
      if (c == '/') c = '\xFF';
    }
    // Level 0 has no directory extension here, so a member in a directory gets level 1 at an even
    // index and level 2 at an odd one. DOCS/FILE_ID.DIZ at index 2 becomes level 1, while a plain
    // name at index 2 becomes level 2.
    switch (dir.empty() ? i % 3 : 1 + i % 2) {
      case 0:
        out += LhaLevel0(name, data);
        break;
      case 1:
        out += LhaLevel1(name, dir, data);
        break;
      default:
        out += LhaLevel2(name, dir, data);
        break;
    }
  }
  // A zero byte where the next header would start marks the end of the archive.
  return out + std::string(1, '\0');
}

// Hand-made ARC/PAK members: stored (2), old stored (1) and packed (3) in turn. Packed data
// without 0x90 bytes is its own run-length encoding.
std::string MakePak(const MemberList& members) {
  std::string out;
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& [name, data] = members[i];
    // Data with a 0x90 byte is always stored with method 2, because 0x90 introduces a run in
    // packed data and would need escaping. Otherwise the index picks the method: 2, 1, 3, 2 and so
    // on.
    uint8_t method = data.find('\x90') == std::string::npos ? "\x02\x01\x03"[i % 3] : 2;
    out.push_back('\x1A');
    out.push_back(static_cast<char>(method));
    std::string field = name;
    // The name field has a fixed width of 13 bytes, NUL-padded. A name of more than 12 bytes would
    // lose its end or its terminator.
    field.resize(13, '\0');
    out += field;
    PutLe32(out, static_cast<uint32_t>(data.size()));
    PutLe16(out, 0x5A8E);  // date
    PutLe16(out, 0x6000);  // time
    PutLe16(out, Crc16(data));
    // The old stored method has no field for the original size, so its header is 25 bytes long,
    // not 29. Writing the field anyway would shift the data by four bytes.
    if (method != 1) PutLe32(out, static_cast<uint32_t>(data.size()));
    out += data;
  }
  // The end marker is a header start with method 0. The length is passed because the literal holds
  // a NUL.
  return out + std::string("\x1A\x00", 2);
}

// Returns false on failure, after dropping the archive if a member could not be added.
bool MakeZip(const std::string& path, const MemberList& members) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) return false;
  for (const auto& [name, data] : members) {
    // With 0 as the last argument libzip neither copies nor frees the buffer. It reads the data in
    // zip_close(), so `members` must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(z, data.data(), data.size(), 0);
    if (source == nullptr || zip_file_add(z, name.c_str(), source, ZIP_FL_ENC_CP437) < 0) {
      zip_discard(z);
      return false;
    }
  }
  // Nothing is written to the path before this call; errors in compressing or writing the members
  // show up here.
  return zip_close(z) == 0;
}

// One row of the parameter table: how an archive kind is named, tested and extracted, and what its
// format allows. `test` and `extract` return shell commands, which the fixtures run.
struct KindInfo {
  const char* label;
  ArchiveKind kind;
  const char* extension;
  const char* reader;  // the tool that tests and extracts this kind
  std::string (*test)(const std::string& archive);
  std::string (*extract)(const std::string& archive, const std::string& into);
  bool directories;  // whether member names can carry a directory
  // lhasa writes names of MS-DOS headers that have no small letters in small letters, as the
  // LHA tools on Unix always did; the names themselves are checked through lsar.
  bool foldsCase;
  ArchiveOrigin origin = ArchiveOrigin::Other;  // what PutDiz is told of the archive
};

// Zip stands here twice, with the same tools but a different origin, so both ways of writing a ZIP
// go through the same tests. lhasa extracts into the current directory, hence the cd; unar would
// make a directory of its own around the files without -D.
const KindInfo kKinds[] = {
    {"Zip", ArchiveKind::Zip, ".ZIP", "unzip",
     [](const std::string& a) { return "unzip -t " + Q(a); },
     [](const std::string& a, const std::string& d) {
       return "unzip -qq -o " + Q(a) + " -d " + Q(d);
     },
     true, false},
    {"ZipJustMovedIn", ArchiveKind::Zip, ".ZIP", "unzip",
     [](const std::string& a) { return "unzip -t " + Q(a); },
     [](const std::string& a, const std::string& d) {
       return "unzip -qq -o " + Q(a) + " -d " + Q(d);
     },
     true, false, ArchiveOrigin::JustMovedIn},
    {"Arj", ArchiveKind::Arj, ".ARJ", "arj", [](const std::string& a) { return "arj t " + Q(a); },
     [](const std::string& a, const std::string& d) {
       return "arj x -y " + Q(a) + " " + Q(d + "/");
     },
     true, false},
    {"Lha", ArchiveKind::Lha, ".LZH", "lhasa",
     [](const std::string& a) { return "lhasa t " + Q(a); },
     [](const std::string& a, const std::string& d) {
       return "cd " + Q(d) + " && lhasa xf " + Q(a);
     },
     true, true},
    {"Pak", ArchiveKind::Pak, ".PAK", "unar",
     [](const std::string& a) { return "lsar -t " + Q(a); },
     [](const std::string& a, const std::string& d) {
       return "unar -q -f -D -o " + Q(d) + " " + Q(a);
     },
     false, false},
};

// A failure of the system or of the request, not a property of the archive.
template <typename Fn>
void ExpectPlainFailure(Fn fn) {
  // DamagedArchive is caught first, so that it is reported even where it would also match
  // RunError. An exception of another type passes through and fails the test.
  try {
    fn();
    ADD_FAILURE() << "no RunError";
  } catch (const DamagedArchive& e) {
    ADD_FAILURE() << "taken for a damaged archive: " << e.what();
  } catch (const RunError&) {
  }
}

// Shows the label when GoogleTest prints the parameter, in place of a dump of the struct's raw
// bytes.
void PrintTo(const KindInfo& info, std::ostream* os) {
  *os << info.label;
}

// Gives each test a directory of its own and a writer on the real file system. Environment
// variables come from env_, so settings of the machine that runs the tests have no effect.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/kovra-archive-test-XXXXXX";
    // mkdtemp() replaces the X characters in the string's own buffer, so `pattern` holds the real
    // path afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    writer_ = MakeRealArchiveWriter(*host_,
                                    [this](const std::string& name) -> std::optional<std::string> {
                                      // Looks at env_ at the time of the call, so a test can set
                                      // variables after SetUp() and the existing writer sees them.
                                      // A missing entry is told apart from an empty value.
                                      auto it = env_.find(name);
                                      if (it == env_.end()) return std::nullopt;
                                      return it->second;
                                    });
  }

  void TearDown() override {
    // Removing entries needs write permission on the directory, so the owner's rights are set
    // first. With an error code remove_all() does not throw, and a failed cleanup does not fail
    // the test.
    chmod(dir_.c_str(), 0700);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Builds an archive of `info`'s kind with the real archiver where Debian has one.
  void Build(const KindInfo& info, const std::string& path, const MemberList& members) {
    // Returns void because ASSERT and FAIL can stand only in a function that does; they leave this
    // function, not the calling test.
    switch (info.kind) {
      case ArchiveKind::Zip:
        ASSERT_TRUE(MakeZip(path, members));
        break;
      case ArchiveKind::Arj: {
        // arj packs files from disk, so the members are first written to a staging tree. It is
        // removed before and after, so that no older file gets in and listings of dir_ stay exact.
        std::string stage = Path("stage");
        fs::remove_all(stage);
        std::string names;
        for (const auto& [name, data] : members) {
          fs::create_directories(fs::path(stage + "/" + name).parent_path());
          WriteFile(stage + "/" + name, data);
          names += " " + Q(name);
        }
        // Run from inside the staging tree, so that names are stored relative to it,
        // "DOCS/FILE_ID.DIZ" for one.
        Shelled made = Shell("cd " + Q(stage) + " && arj a -y " + Q(path) + names);
        ASSERT_EQ(made.status, 0) << made.output;
        fs::remove_all(stage);
        break;
      }
      case ArchiveKind::Lha:
        WriteFile(path, MakeLha(members));
        break;
      case ArchiveKind::Pak:
        WriteFile(path, MakePak(members));
        break;
      case ArchiveKind::None:
        FAIL();
    }
    // The fixture must satisfy the independent reader before the writer touches it, so that a
    // later failure points to the writer and not to a hand-made header.
    Shelled tested = Shell(info.test(path));
    ASSERT_EQ(tested.status, 0) << "the test archive itself is bad:\n" << tested.output;
  }

  // What the real reader extracts, by path; in small letters for a reader that folds case.
  Members Extract(const KindInfo& info, const std::string& archive) {
    std::string into = Path("out");
    // Cleared first, so files from an earlier extraction cannot pass for members of this archive,
    // and removed again below, since tests list dir_ after calling this.
    fs::remove_all(into);
    fs::create_directories(into);
    Shelled result = Shell(info.extract(archive, into));
    EXPECT_EQ(result.status, 0) << result.output;
    Members files = ReadTree(into);
    fs::remove_all(into);
    return info.foldsCase ? Folded(files) : files;
  }

  // `expected` as Extract() gives it back.
  static Members As(const KindInfo& info, const Members& expected) {
    return info.foldsCase ? Folded(expected) : expected;
  }

  // Turns ASCII capitals into small letters in the names only, never in the contents. If two names
  // become equal, the first in map order is kept.
  static Members Folded(const Members& members) {
    Members folded;
    for (const auto& [name, data] : members) {
      std::string lower;
      for (char c : name) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      folded.emplace(lower, data);
    }
    return folded;
  }

  // Member names as stored, from lsar's listing.
  std::vector<std::string> Names(const std::string& archive) {
    // lsar is used for all kinds because it shows names as stored, where lhasa may change their
    // case on extraction.
    Shelled listed = Shell("lsar " + Q(archive));
    EXPECT_EQ(listed.status, 0) << listed.output;
    std::istringstream lines(listed.output);
    std::string line;
    std::getline(lines, line);  // "<archive>: <format>"
    std::vector<std::string> names;
    while (std::getline(lines, line)) names.push_back(line);
    return names;
  }

  // How many top-level members are FILE_ID.DIZ in any case; the one we write must be in capitals.
  int CountDiz(const std::string& archive) {
    int count = 0;
    for (const std::string& name : Names(archive)) {
      if (IsDizAnyCase(name)) {
        ++count;
        // Old spellings count as well, so a leftover "file_id.diz" fails both here and in the
        // caller's comparison with 1.
        EXPECT_EQ(name, "FILE_ID.DIZ");
      }
    }
    return count;
  }

  void ExpectReaderPasses(const KindInfo& info, const std::string& archive) {
    Shelled tested = Shell(info.test(archive));
    EXPECT_EQ(tested.status, 0) << tested.output;
  }

  std::string dir_;
  std::map<std::string, std::string> env_;
  // Declared before writer_, so it is destroyed after it: the writer was made from a reference to
  // this object.
  std::unique_ptr<FileSystem> host_ = MakeRealFileSystem();
  std::unique_ptr<ArchiveWriter> writer_;
};

// Runs its tests once for each row of kKinds. GetParam() gives the row.
class ArchiveKindTest : public ArchiveTest, public ::testing::WithParamInterface<KindInfo> {
 protected:
  void SetUp() override {
    // lsar is required beside the kind's own reader because Names() and CountDiz() use it for
    // every kind. The check comes before the temporary directory is made.
    for (const char* tool : {GetParam().reader, "lsar"}) {
      KOVRA_REQUIRE_TOOL(tool);
    }
    ArchiveTest::SetUp();
  }

  void Put(const std::string& path, const std::string& diz) {
    writer_->PutDiz(GetParam().kind, path, diz, GetParam().origin);
  }

  std::string ArchivePath(const std::string& stem = "GAME") const {
    return Path(stem + GetParam().extension);
  }

  // Several members, one compressed where the kind allows, one in a directory where it can.
  MemberList Others() const {
    // The write-failure test needs an archive of more than 4096 bytes, so the noise and the run of
    // 'L' must not shrink much. The inner FILE_ID.DIZ is a decoy that PutDiz must keep; kinds
    // without directories get an ordinary file in its place.
    MemberList members = {{"README.TXT", kReadme}, {"GAME.EXE", Noise(5000, 7)}};
    members.emplace_back(GetParam().directories ? "DOCS/FILE_ID.DIZ" : "ORDER.FRM",
                         "Not the description.\r\n");
    members.emplace_back("LEVELS.DAT", std::string(3000, 'L'));
    return members;
  }
};

TEST_P(ArchiveKindTest, CreateMakesAnArchiveTheRealReaderReads) {
  const std::string path = ArchivePath("NEW");
  const std::string data = Noise(1234, 3);
  writer_->Create(GetParam().kind, path, "README.TXT", data);

  ExpectReaderPasses(GetParam(), path);
  EXPECT_EQ(Extract(GetParam(), path), As(GetParam(), {{"README.TXT", data}}));
  // The archive is the only entry: no temporary file is left, and Extract() has removed its own
  // directory.
  EXPECT_EQ(ListDir(dir_), std::set<std::string>{"NEW" + std::string(GetParam().extension)});
}

TEST_P(ArchiveKindTest, CreateRefusesAPathThatExists) {
  const std::string path = ArchivePath();
  WriteFile(path, "already here");
  EXPECT_THROW_MESSAGE(writer_->Create(GetParam().kind, path, "README.TXT", kReadme), RunError,
                       "cannot create " + path + ": File exists");
  EXPECT_EQ(ReadFile(path), "already here");

  const std::string dangling = ArchivePath("DANGLING");
  // A link to nothing: fs::exists() would call the path free, and opening it for writing would
  // create the target. Create must refuse the name itself and leave the target unmade.
  ASSERT_EQ(symlink(Path("nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_THROW_MESSAGE(writer_->Create(GetParam().kind, dangling, "README.TXT", kReadme), RunError,
                       "cannot create " + dangling + ": File exists");
  EXPECT_FALSE(fs::exists(Path("nowhere")));
  // The two entries are the existing file and the dangling link.
  EXPECT_EQ(ListDir(dir_).size(), 2u);
}

TEST_P(ArchiveKindTest, PutDizKeepsEveryOtherMemberAndTheFileMode) {
  const std::string path = ArchivePath();
  MemberList others = Others();
  Build(GetParam(), path, others);
  // Set to 0640 explicitly, so that the check below can tell whether the mode is carried over when
  // the archive is rewritten.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);

  Put(path, kDiz);

  ExpectReaderPasses(GetParam(), path);
  // Members is a map, so this comparison covers names and contents but not the order in the
  // archive.
  Members expected(others.begin(), others.end());
  expected["FILE_ID.DIZ"] = kDiz;
  EXPECT_EQ(Extract(GetParam(), path), As(GetParam(), expected));
  EXPECT_EQ(CountDiz(path), 1);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ListDir(dir_), std::set<std::string>{"GAME" + std::string(GetParam().extension)});
}

TEST_P(ArchiveKindTest, PutDizTwiceLeavesOneDescription) {
  const std::string path = ArchivePath();
  Build(GetParam(), path, {{"README.TXT", kReadme}});
  // The first text is shorter than the second, so the second call has to replace a member of
  // another size that the writer itself made.
  Put(path, "first\r\n");
  Put(path, kDiz);

  ExpectReaderPasses(GetParam(), path);
  EXPECT_EQ(CountDiz(path), 1);
  EXPECT_EQ(Extract(GetParam(), path),
            As(GetParam(), {{"README.TXT", kReadme}, {"FILE_ID.DIZ", kDiz}}));
}

TEST_P(ArchiveKindTest, PutDizReplacesEverySpellingButNotOneInADirectory) {
  struct Case {
    const char* label;
    MemberList members;
  };
  // Both cases end with the same members: two old spellings at once must also shrink to a single
  // new one.
  const std::vector<Case> cases = {
      {"lower case", {{"file_id.diz", "old lower\r\n"}, {"README.TXT", kReadme}}},
      {"both spellings",
       {{"FILE_ID.DIZ", "old upper\r\n"}, {"README.TXT", kReadme}, {"File_Id.Diz", "mixed\r\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = ArchivePath();
    // arj adds to an archive that already exists, so the members of the previous case would
    // otherwise stay in it.
    fs::remove(path);
    MemberList members = c.members;
    if (GetParam().directories) members.emplace_back("DOCS/FILE_ID.DIZ", "inner\r\n");
    Build(GetParam(), path, members);

    Put(path, kDiz);

    ExpectReaderPasses(GetParam(), path);
    EXPECT_EQ(CountDiz(path), 1);
    Members expected = {{"README.TXT", kReadme}, {"FILE_ID.DIZ", kDiz}};
    if (GetParam().directories) expected["DOCS/FILE_ID.DIZ"] = "inner\r\n";
    EXPECT_EQ(Extract(GetParam(), path), As(GetParam(), expected));
  }
}

// Where a single changed byte in a member header makes the archive unreadable to this writer.
size_t HeaderByteToFlip(ArchiveKind kind, const std::string& bytes) {
  switch (kind) {
    case ArchiveKind::Zip:
    case ArchiveKind::Arj:
    case ArchiveKind::Lha:
      // A name in the first member's header: ZIP's local header then disagrees with the central
      // directory, ARJ's and LHA's header checksums fail.
      return bytes.find("README.TXT") + 2;
    // The name starts at offset 2 of a PAK header, so the byte before it is the method. Flipping
    // 0x70 turns method 1 into 0x71, or method 2 into 0x72.
    case ArchiveKind::Pak:
      // ARC headers carry no checksum; the second member's method byte is turned into one that
      // does not exist.
      return bytes.find("GAME.EXE") - 1;
    case ArchiveKind::None:
      break;
  }
  return 0;
}

TEST_P(ArchiveKindTest, DamagedArchivesAreRefusedAndLeftAsTheyWere) {
  const std::string path = ArchivePath();
  Build(GetParam(), path, {{"README.TXT", kReadme}, {"GAME.EXE", Noise(2000, 5)}});
  const std::string good = ReadFile(path);
  std::string flipped = good;
  // For the other kinds the byte is the 'A' of README.TXT, and flipping its lowest bit gives '@'.
  // find() meets the local header of a ZIP first, as the central directory comes later in the
  // file.
  size_t at = HeaderByteToFlip(GetParam().kind, good);
  flipped[at] =
      static_cast<char>(flipped[at] ^ (GetParam().kind == ArchiveKind::Pak ? 0x70 : 0x01));
  std::string badDataCrc = good;
  // The readme is found only if the archiver stored it uncompressed; otherwise the case for
  // damaged data is left out below.
  size_t data = good.find(kReadme);

  // The reason names the archive and what is wrong with it; offsets differ from kind to kind.
  struct Case {
    const char* label;
    std::string bytes;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"empty file", "", "empty file"},
      {"text file", "This is not an archive.\r\nJust some text.\r\n", "no .+ at offset \\d+"},
      {"truncated", good.substr(0, good.size() * 2 / 3), ".+ at offset \\d+"},
      {"bad header", flipped, ".+ at offset \\d+( is not handled)?"},
  };
  if (GetParam().kind != ArchiveKind::Zip) {
    cases.push_back({"data after the end", good + "JUNK", "4 bytes after the end of the archive"});
  }
  if (data != std::string::npos && GetParam().kind != ArchiveKind::Zip) {
    // Stored data is checked against its CRC; libzip does not check data it only copies.
    badDataCrc[data] = 'r';
    cases.push_back({"stored data damaged", badDataCrc, "bad data CRC at offset \\d+"});
  }
  // The messages name the format, not the extension: LHA for .LZH. For the others, +1 skips the
  // dot, so ".ARJ" gives "ARJ".
  const std::string kind = GetParam().kind == ArchiveKind::Lha ? "LHA" : GetParam().extension + 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(path, c.bytes);
    // The path is quoted for the regular expression, since its dots would otherwise match any
    // character.
    EXPECT_THROW_MATCHING(Put(path, kDiz), DamagedArchive,
                          "(not an? " + kind + " archive|cannot rewrite) " +
                              testing::RegexQuoted(path) + ": " + c.reason);
    // After each refusal the file must hold the same damaged bytes and nothing else may lie beside
    // it.
    EXPECT_EQ(ReadFile(path), c.bytes);
    EXPECT_EQ(ListDir(dir_), std::set<std::string>{"GAME" + std::string(GetParam().extension)});
  }
}

TEST_P(ArchiveKindTest, OneMemberArchiveIsAccepted) {
  const std::string path = ArchivePath();
  Build(GetParam(), path, {{"README.TXT", kReadme}});
  Put(path, kDiz);
  ExpectReaderPasses(GetParam(), path);
  EXPECT_EQ(Extract(GetParam(), path),
            As(GetParam(), {{"README.TXT", kReadme}, {"FILE_ID.DIZ", kDiz}}));
}

TEST_P(ArchiveKindTest, SymbolicLinksAndNonFilesAreRefused) {
  const std::string real = ArchivePath("REAL");
  Build(GetParam(), real, {{"README.TXT", kReadme}});
  const std::string before = ReadFile(real);
  const std::string link = ArchivePath("LINK");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);

  // A link, a directory and a missing file are faults of the request, so none may be reported as a
  // damaged archive. Writing through the link would change the file it points to, which is
  // compared as well.
  ExpectPlainFailure([&] { Put(link, kDiz); });
  EXPECT_EQ(ReadFile(real), before);
  EXPECT_TRUE(fs::is_symlink(link));

  fs::create_directory(ArchivePath("DIR"));
  ExpectPlainFailure([&] { Put(ArchivePath("DIR"), kDiz); });
  ExpectPlainFailure([&] { Put(ArchivePath("MISSING"), kDiz); });
  EXPECT_FALSE(fs::exists(ArchivePath("MISSING")));
}

TEST_P(ArchiveKindTest, WriteFailureLeavesTheOldArchiveOrTheNewOneAndNoTemporaryFile) {
  const std::string path = ArchivePath();
  MemberList others = Others();
  Build(GetParam(), path, others);
  const std::string before = ReadFile(path);
  // Guards the test itself: with a smaller archive the limit of 4096 bytes might not be reached
  // and no write would fail.
  ASSERT_GT(before.size(), 4096u);
  // A child whose files may not grow past 4 KiB fails half-way through writing the new archive.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Without this the signal sent on passing the limit would kill the child; when it is ignored,
    // the write fails with an error the writer can handle. The limit applies to the child alone.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      Put(path, kDiz);
    } catch (const RunError&) {
      // _exit() skips destructors, buffered output and the rest of the test run, which belong to
      // the parent. Status 0 means the expected RunError came, 1 that PutDiz reported success.
      _exit(0);
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no RunError in the child";
  // An in-place rewrite that could not even put the old bytes back is finished by the next run.
  writer_->Recover(dir_);
  // Two outcomes are allowed: the old bytes exactly, or a complete new archive after recovery.
  // Anything between fails in the reader.
  if (ReadFile(path) != before) {
    ExpectReaderPasses(GetParam(), path);
    Members expected(others.begin(), others.end());
    expected["FILE_ID.DIZ"] = kDiz;
    EXPECT_EQ(Extract(GetParam(), path), As(GetParam(), expected));
  }
  // Checked after Recover(), which must also have cleared away what the interrupted run left.
  EXPECT_EQ(ListDir(dir_), std::set<std::string>{"GAME" + std::string(GetParam().extension)});
}

TEST_P(ArchiveKindTest, ReadOnlyDirectoryFailsCleanly) {
  const std::string path = ArchivePath();
  Build(GetParam(), path, {{"README.TXT", kReadme}});
  // The directory is read-only in the memory file system, which holds even for root: files in it
  // may be read and written, but no name may be made, changed or removed.
  testing::MemoryFileSystem memory;
  // The extension .X matches no kind: the kind comes from the argument, not from the name.
  memory.AddFile("board/GAME.X", ReadFile(path));
  memory.hook = [&](const std::string& op, const std::string& file) {
    // Opening is refused only for a file that does not exist yet, since that would make a new
    // name; an existing file may still be opened for writing.
    if (op == "rename" || op == "remove" || op == "link" || (op == "open" && !memory.Has(file)))
      throw RunError("cannot open for writing", file, "Permission denied");
  };
  auto writer = MakeRealArchiveWriter(memory, nullptr);
  const auto before = memory.Snapshot();
  ExpectPlainFailure(
      [&] { writer->PutDiz(GetParam().kind, "board/GAME.X", kDiz, GetParam().origin); });
  EXPECT_THROW_MESSAGE(writer->Create(GetParam().kind, "board/NEW.X", "README.TXT", kReadme),
                       RunError, "cannot write the new archive board/NEW.X: Permission denied");
  // Compares the whole memory file system, so it covers both the archive's bytes and stray files.
  EXPECT_EQ(memory.Snapshot(), before);
}

// The label becomes part of the test name, so labels must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, ArchiveKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto& p) { return std::string(p.param.label); });

// On the real file system, where a batch's flushes are one per file system: every kind and way
// ends as PutDiz leaves it, and a damaged archive among them is told apart and left alone.
TEST_F(ArchiveTest, BatchEndsEachArchiveAsPutDizDoes) {
  const MemberList members = {{"README.TXT", kReadme}, {"GAME.EXE", Noise(5000, 7)}};
  std::vector<const KindInfo*> kinds;
  std::vector<DizJob> jobs;
  for (const KindInfo& info : kKinds) {
    KOVRA_REQUIRE_TOOL(info.reader);
    // Each kind is built twice from the same members: one archive goes through PutDiz alone, the
    // other through the batch, and the two are compared below.
    const std::string alone = Path(std::string(info.label) + "-ALONE" + info.extension);
    const std::string batch = Path(std::string(info.label) + "-BATCH" + info.extension);
    Build(info, alone, members);
    Build(info, batch, members);
    writer_->PutDiz(info.kind, alone, kDiz, info.origin);
    // Runs parallel to jobs, so jobs[k] belongs to kinds[k]. The pointers lead into the static
    // table and stay valid.
    kinds.push_back(&info);
    jobs.push_back({info.kind, batch, kDiz, info.origin, {}, {}});
  }
  // Starts with the signature of a ZIP end record but breaks off before the record is complete.
  WriteFile(Path("BROKEN.ZIP"), "PK\x05\x06 and no more");
  jobs.push_back({ArchiveKind::Zip, Path("BROKEN.ZIP"), kDiz, ArchiveOrigin::JustMovedIn, {}, {}});
  writer_->PutDizBatch(jobs);

  Members expected(members.begin(), members.end());
  expected["FILE_ID.DIZ"] = kDiz;
  for (size_t k = 0; k < kinds.size(); ++k) {
    const KindInfo& info = *kinds[k];
    SCOPED_TRACE(info.label);
    // The batch reports its results through `outcome`, so one bad archive need not end the call
    // for the others.
    EXPECT_EQ(jobs[k].outcome, DizJob::Outcome::Written);
    const std::string alone = Path(std::string(info.label) + "-ALONE" + info.extension);
    ExpectReaderPasses(info, jobs[k].hostPath);
    EXPECT_EQ(Extract(info, jobs[k].hostPath), As(info, expected));
    EXPECT_EQ(fs::file_size(jobs[k].hostPath), fs::file_size(alone));
  }
  EXPECT_EQ(jobs.back().outcome, DizJob::Outcome::Damaged);
  EXPECT_EQ(ReadFile(Path("BROKEN.ZIP")), "PK\x05\x06 and no more");
  // Two archives for each row of the table and the broken one: with five rows, eleven files.
  EXPECT_EQ(ListDir(dir_).size(), 2 * kinds.size() + 1) << "a journal or a new file is left";
}

TEST_F(ArchiveTest, ZipZeroByteFileIsNotTurnedIntoAnArchive) {
  // libzip alone would take an empty file for an empty archive.
  const std::string path = Path("EMPTY.ZIP");
  WriteFile(path, "");
  EXPECT_THROW_MESSAGE(writer_->PutDiz(ArchiveKind::Zip, path, kDiz, ArchiveOrigin::Other),
                       DamagedArchive, "not a ZIP archive " + path + ": empty file");
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(ArchiveTest, KindNoneIsRefused) {
  const std::string path = Path("GAME.ZIP");
  WriteFile(path, "bytes");
  EXPECT_THROW_MESSAGE(
      writer_->PutDiz(ArchiveKind::None, path, kDiz, ArchiveOrigin::Other), RunError,
      "cannot write FILE_ID.DIZ into " + path + ": not an archive of a known kind");
  // No file may appear either: the listing below still shows only GAME.ZIP.
  EXPECT_THROW_MESSAGE(writer_->Create(ArchiveKind::None, Path("NEW"), "A", kDiz), RunError,
                       "cannot create " + Path("NEW") + ": no archive kind to create");
  EXPECT_EQ(ListDir(dir_), std::set<std::string>{"GAME.ZIP"});
}

TEST_F(ArchiveTest, LhaHeaderChecksumsOfEveryLevelAreChecked) {
  KOVRA_REQUIRE_TOOL("lhasa");
  // One member of each level; a byte of each name is changed in turn.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"LEVEL0.TXT", LhaLevel0("LEVEL0.TXT", "zero\r\n")},
      {"LEVEL1.TXT", LhaLevel1("LEVEL1.TXT", "", "one\r\n")},
      {"LEVEL2.TXT", LhaLevel2("LEVEL2.TXT", "", "two\r\n")},
  };
  std::string good;
  for (const auto& m : members) good += m.second;
  good.push_back('\0');
  const std::string path = Path("LEVELS.LZH");
  WriteFile(path, good);
  // The hand-made archive must pass lhasa first, so that the refusals below come from the changed
  // byte alone.
  ASSERT_EQ(Shell("lhasa t " + Q(path)).status, 0);
  for (const auto& m : members) {
    SCOPED_TRACE(m.first);
    std::string bad = good;
    // Index 5 of the name is its digit, so flipping the lowest bit turns LEVEL0 into LEVEL1,
    // LEVEL1 into LEVEL0 and LEVEL2 into LEVEL3. Levels 0 and 1 then fail the byte sum, level 2
    // the header CRC.
    size_t at = good.find(m.first) + 5;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    WriteFile(path, bad);
    EXPECT_THROW_MATCHING(writer_->PutDiz(ArchiveKind::Lha, path, kDiz, ArchiveOrigin::Other),
                          DamagedArchive,
                          "not an LHA archive " + testing::RegexQuoted(path) +
                              ": bad header (checksum|CRC) at offset \\d+");
    EXPECT_EQ(ReadFile(path), bad);
  }
}

// The new member takes the header level (and system) of the archive's other members, level 2
// when it has none; a transfer's padding after the end is cut off. Judged by lhasa and unar.
TEST_F(ArchiveTest, LhaDescriptionTakesTheLevelOfTheOtherMembers) {
  for (const char* tool : {"lhasa", "lsar"}) KOVRA_REQUIRE_TOOL(tool);
  // A level-0 header on purpose: where the expected level is 1 or 2, copying it from the
  // description being replaced would show up.
  const std::string old = LhaLevel0("file_id.diz", "old\r\n");
  struct Case {
    const char* label;
    std::string bytes;
    int level;
  };
  const std::vector<Case> cases = {
      {"level 1", LhaLevel1("A.TXT", "", "one\r\n") + old + std::string(1, '\0'), 1},
      {"level 2, padded",
       old + LhaLevel2("A.TXT", "", "two\r\n") + std::string(1, '\0') + std::string(100, '\x1A'),
       2},
      {"level 0, padded without an end marker",
       LhaLevel0("A.TXT", "zero\r\n") + std::string(60, '\x1A'), 0},
      {"only the old description", old + std::string(1, '\0'), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = Path("GAME.LZH");
    WriteFile(path, c.bytes);
    writer_->PutDiz(ArchiveKind::Lha, path, kDiz, ArchiveOrigin::Other);
    const std::string after = ReadFile(path);
    size_t method = after.rfind("-lh0-");  // the last header is the new member's
    ASSERT_NE(method, std::string::npos);
    // The method string starts at offset 2 of a header and the level is at offset 20, so method -
    // 2 + 20 is the level byte of the last member.
    EXPECT_EQ(static_cast<int>(after[method - 2 + 20]), c.level);
    // One end marker, and nothing after it.
    EXPECT_EQ(after.substr(after.size() - kDiz.size() - 1), kDiz + std::string(1, '\0'));
    EXPECT_EQ(Shell("lhasa t " + Q(path)).status, 0);
    Shelled listed = Shell("lsar " + Q(path) + " | tail -n +2");
    // Compared as a std::string, so that the text counts and not the address of the literal.
    EXPECT_EQ(listed.output, c.label == std::string("only the old description")
                                 ? "FILE_ID.DIZ\n"
                                 : "A.TXT\nFILE_ID.DIZ\n");
    // lhasa may write the name in small letters, so earlier files of both spellings are removed
    // and the result is found with grep -i.
    Shelled extracted =
        Shell("cd " + Q(dir_) + " && rm -f A.TXT a.txt FILE_ID.DIZ file_id.diz && lhasa xf " +
              Q(path) + " && cat \"$(ls | grep -i '^file_id.diz$')\"");
    // Messages from lhasa may come before the contents, so only the end of the output is compared.
    // The size is asserted first because the subtraction would otherwise wrap around.
    ASSERT_GE(extracted.output.size(), kDiz.size()) << extracted.output;
    EXPECT_EQ(extracted.output.substr(extracted.output.size() - kDiz.size()), kDiz);
  }
}

TEST_F(ArchiveTest, ArjFeaturesThatCannotBeKeptAreRefused) {
  KOVRA_REQUIRE_TOOL("arj");
  const std::string path = Path("GAME.ARJ");
  WriteFile(Path("README.TXT"), kReadme);
  ASSERT_EQ(Shell("cd " + Q(dir_) + " && arj a -y GAME.ARJ README.TXT").status, 0);
  fs::remove(Path("README.TXT"));
  const std::string good = ReadFile(path);
  // The main header's flags sit at offset 8, its last chapter at offset 33.
  struct Case {
    const char* label;
    size_t offset;
    uint8_t value;
    const char* reason;
  };
  for (const Case& c :
       {Case{"multiple volumes", 8, 0x04, "multiple-volume ARJ archives are not handled"},
        Case{"secured", 8, 0x40,
             "the ARJ archive is secured; changing it would break the envelope"},
        Case{"chapters", 33, 1, "ARJ archives with chapters are not handled"}}) {
    SCOPED_TRACE(c.label);
    std::string bytes = good;
    bytes[c.offset] = static_cast<char>(bytes[c.offset] | c.value);
    // The header size is the 16-bit value at offset 2, the header itself starts at offset 4, and
    // its CRC-32 follows directly after it at 4 + size. The CRC is renewed so that the flag, and
    // not a bad checksum, is the reason for the refusal.
    uint16_t size = archive_internal::Le16(bytes, 2);
    uint32_t crc = archive_internal::Crc32(std::string_view(bytes).substr(4, size));
    std::string crcBytes;
    PutLe32(crcBytes, crc);
    bytes.replace(4 + size, 4, crcBytes);
    WriteFile(path, bytes);
    EXPECT_THROW_MESSAGE(writer_->PutDiz(ArchiveKind::Arj, path, kDiz, ArchiveOrigin::Other),
                         DamagedArchive, "cannot rewrite " + path + ": " + c.reason);
    EXPECT_EQ(ReadFile(path), bytes);
  }
}

TEST_F(ArchiveTest, PakKeepsAnEmptyExtensionTrailerAndRefusesRecords) {
  KOVRA_REQUIRE_TOOL("lsar");
  const std::string path = Path("GAME.PAK");
  const std::string plain = MakePak({{"README.TXT", kReadme}});
  WriteFile(path, plain + std::string("\xFE\x00", 2));
  writer_->PutDiz(ArchiveKind::Pak, path, kDiz, ArchiveOrigin::Other);
  const std::string after = ReadFile(path);
  // The end marker and the empty trailer must both follow the new member, in that order.
  EXPECT_EQ(after.substr(after.size() - 4), std::string("\x1A\x00\xFE\x00", 4));
  EXPECT_EQ(Shell("lsar -t " + Q(path)).status, 0);

  // The same trailer with a record in it: the four bytes 05 00 00 00 are the length of "hello".
  // The length 13 is passed because the literal holds NULs.
  const std::string withRecord = plain + std::string("\xFE\x01\x01\x00\x05\x00\x00\x00hello", 13);
  WriteFile(path, withRecord);
  // The offset follows from MakePak(): a 29-byte header, 28 bytes of readme and the 2-byte end
  // marker put the first byte after the marker at 59.
  EXPECT_THROW_MESSAGE(
      writer_->PutDiz(ArchiveKind::Pak, path, kDiz, ArchiveOrigin::Other), DamagedArchive,
      "cannot rewrite " + path +
          ": PAK extended records after the end marker (offset 59) are not handled");
  EXPECT_EQ(ReadFile(path), withRecord);
}

// Sets the variables that name an outside archiver and lets small scripts play its part, so no
// real archiver is needed to see the call, its failures and the cleanup.
class ExternalArchiverTest : public ArchiveTest {
 protected:
  // A script that takes the last two arguments as archive and member, as the archivers do.
  std::string Script(const std::string& name, const std::string& body) {
    // The loop shifts each argument through two variables: after "-y -m0 GAME.BIN FILE_ID.DIZ",
    // `archive` is GAME.BIN and `member` is FILE_ID.DIZ. The body can rely on both.
    std::string path = Path(name);
    WriteFile(path,
              "#!/bin/sh\n"
              "for a in \"$@\"; do archive=$member; member=$a; done\n" +
                  body);
    chmod(path.c_str(), 0755);
    return path;
  }

  std::string Recorder() {
    std::string rec = Path("rec");
    // Does nothing when the directory is already there, so a test can call Recorder() again.
    fs::create_directory(rec);
    // Starts argv anew on each run, so Recorded() shows the latest call only. The script also
    // notes its working directory, the files in it and the member's contents, and then appends a
    // line to the archive as a visible change.
    return Script("record.sh", ": > " + rec +
                                   "/argv\n"
                                   "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " +
                                   rec +
                                   "/argv; done\n"
                                   "pwd > " +
                                   rec +
                                   "/cwd\n"
                                   "ls -A > " +
                                   rec +
                                   "/files\n"
                                   "cat -- \"$member\" > " +
                                   rec +
                                   "/member\n"
                                   "printf 'added %s\\n' \"$member\" >> \"$archive\"\n");
  }
  std::string Recorded(const std::string& what) { return ReadFile(Path("rec/" + what)); }
};

TEST_F(ExternalArchiverTest, EachKindRunsItsCommandWithArchiveAndMember) {
  const std::pair<const char*, ArchiveKind> variables[] = {{"KOVRA_ARJ", ArchiveKind::Arj},
                                                           {"KOVRA_LHA", ArchiveKind::Lha},
                                                           {"KOVRA_PAK", ArchiveKind::Pak}};
  for (const auto& [variable, kind] : variables) {
    SCOPED_TRACE(variable);
    // Leaves one variable set per round, so a kind that looked at another kind's variable would
    // not run the script.
    env_.clear();
    // Blanks around and between the words are not part of them.
    env_[variable] = " \t" + Recorder() + "  -y\t-m0 ";
    const std::string path = Path("GAME.BIN");
    // Not an archive at all: with an external command the result is whatever the command leaves,
    // here the old bytes with one line added.
    WriteFile(path, "old bytes\n");

    writer_->PutDiz(kind, path, kDiz, ArchiveOrigin::Other);

    EXPECT_EQ(Recorded("argv"), "-y\n-m0\n" + path + "\nFILE_ID.DIZ\n");
    // The member lies alone in the working directory, under the name it is to have in the archive.
    EXPECT_EQ(Recorded("files"), "FILE_ID.DIZ\n");
    EXPECT_EQ(Recorded("member"), kDiz);
    std::string cwd = Recorded("cwd");
    // Drops the newline written by pwd; with it the path would never exist and the check below
    // would pass for nothing.
    cwd.pop_back();
    EXPECT_NE(cwd, dir_);
    EXPECT_FALSE(fs::exists(cwd)) << "the member's directory is left behind";
    EXPECT_EQ(ReadFile(path), "old bytes\nadded FILE_ID.DIZ\n");

    const std::string created = Path("NEW.BIN");
    writer_->Create(kind, created, "README.TXT", kReadme);
    EXPECT_EQ(Recorded("argv"), "-y\n-m0\n" + created + "\nREADME.TXT\n");
    EXPECT_EQ(Recorded("member"), kReadme);
    EXPECT_EQ(ReadFile(created), "added README.TXT\n");
    EXPECT_EQ(ListDir(dir_), (std::set<std::string>{"GAME.BIN", "NEW.BIN", "rec", "record.sh"}));
    // Create refuses a path that exists, so the next round needs the name free again.
    fs::remove(created);
  }
}

TEST_F(ExternalArchiverTest, FailuresLeaveTheArchiveAsItWas) {
  struct Case {
    const char* label;
    std::string command;  // empty: a script with `body`
    std::string body;
    std::string why;  // the end of the message
  };
  // The scripts damage the archive before they fail, so an unchanged file afterwards shows that
  // the writer protects or restores it.
  const std::vector<Case> cases = {
      {"exit status", "", "printf junk >> \"$archive\"; exit 1\n", "it ended with exit status 1"},
      {"signal", "", "printf junk >> \"$archive\"; kill -9 $$\n", "it was killed by signal 9"},
      {"time limit", "", "printf junk >> \"$archive\"; sleep 30\n",
       "it did not finish within the time limit of 1 s and was killed"},
      {"missing command", Path("no-such-archiver") + " a", "", "No such file or directory"},
  };
  // A command that ran and failed, or one that could not be started.
  auto message = [this](const Case& c, const std::string& archive) {
    const std::string command = "the KOVRA_ARJ command '" + env_["KOVRA_ARJ"] + "'";
    return c.command.empty() ? command + " failed on " + archive + ": " + c.why
                             : "cannot run " + command + " for " + archive + ": " + c.why;
  };
  env_["KOVRA_ARCHIVER_TIMEOUT"] = "1";
  const std::string path = Path("GAME.ARJ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    env_["KOVRA_ARJ"] = c.command.empty() ? Script("archiver.sh", c.body) : c.command;
    WriteFile(path, "old bytes\n");
    // Taken after the script and the archive are in place, so that any new name is the writer's
    // own.
    std::set<std::string> before = ListDir(dir_);
    auto start = std::chrono::steady_clock::now();
    try {
      writer_->PutDiz(ArchiveKind::Arj, path, kDiz, ArchiveOrigin::Other);
      ADD_FAILURE() << "no RunError";
    } catch (const RunError& e) {
      EXPECT_EQ(e.what(), message(c, path));
    }
    // The script would sleep for 30 seconds; only the time limit ends it this early.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(ReadFile(path), "old bytes\n");
    EXPECT_EQ(ListDir(dir_), before);

    EXPECT_THROW_MESSAGE(writer_->Create(ArchiveKind::Arj, Path("NEW.ARJ"), "README.TXT", kReadme),
                         RunError, message(c, Path("NEW.ARJ")));
    // The script's ">>" may already have made the new archive before failing, so Create has to
    // remove it.
    EXPECT_FALSE(fs::exists(Path("NEW.ARJ")));
  }
}

TEST_F(ExternalArchiverTest, BadTimeLimitIsRefusedBeforeRunning) {
  env_["KOVRA_LHA"] = Recorder();
  // The upper limit in the message, 604800 seconds, is seven days.
  env_["KOVRA_ARCHIVER_TIMEOUT"] = "soon";
  const std::string path = Path("GAME.LZH");
  WriteFile(path, "old bytes\n");
  EXPECT_THROW_MESSAGE(
      writer_->PutDiz(ArchiveKind::Lha, path, kDiz, ArchiveOrigin::Other), RunError,
      "KOVRA_ARCHIVER_TIMEOUT is not a number of seconds from 1 to 604800: \'soon\'");
  // The script writes this file first, so its absence proves that the command never ran.
  EXPECT_FALSE(fs::exists(Path("rec/argv")));
  EXPECT_EQ(ReadFile(path), "old bytes\n");
}

// The rule for links must hold before the command starts, as the script would follow the link and
// append to the real file.
TEST_F(ExternalArchiverTest, ExternalPathAlsoRefusesASymbolicLink) {
  env_["KOVRA_ARJ"] = Recorder();
  const std::string real = Path("REAL.ARJ");
  WriteFile(real, "old bytes\n");
  ASSERT_EQ(symlink(real.c_str(), Path("LINK.ARJ").c_str()), 0);
  EXPECT_THROW_MESSAGE(
      writer_->PutDiz(ArchiveKind::Arj, Path("LINK.ARJ"), kDiz, ArchiveOrigin::Other), RunError,
      "cannot open " + Path("LINK.ARJ") + ": not a regular file (symbolic links are not followed)");
  EXPECT_FALSE(fs::exists(Path("rec/argv")));
  EXPECT_EQ(ReadFile(real), "old bytes\n");
}

TEST_F(ExternalArchiverTest, BlankCommandMeansTheBuiltInWriter) {
  KOVRA_REQUIRE_TOOL("lsar");
  // Blanks alone give no words and so no program to run; the variable then counts as not set.
  env_["KOVRA_PAK"] = "  \t ";
  const std::string path = Path("NEW.PAK");
  writer_->Create(ArchiveKind::Pak, path, "README.TXT", kReadme);
  EXPECT_EQ(Shell("lsar -t " + Q(path)).status, 0);
}

// Counts what it is asked to judge and finds the archives it is told of damaged.
class CountingJudge : public ArchiveWriter {
 public:
  void PutDiz(ArchiveKind, const std::string&, std::string_view, ArchiveOrigin) override {}
  void Check(ArchiveKind, const std::string& hostPath) override {
    // Counted before the throw, so a check that finds damage is counted as well.
    ++asked[hostPath];
    if (damaged.count(hostPath) != 0) throw DamagedArchive("cannot read", hostPath, "bad");
  }
  void Create(ArchiveKind, const std::string&, const std::string&, std::string_view) override {}
  void Recover(const std::string&) override {}

  std::map<std::string, int> asked;
  std::set<std::string> damaged;
};

TEST(CheckingArchiveWriterTest, JudgesEachBoardFileOnceAndTellsADamagedOneEachTime) {
  CountingJudge judge;
  judge.damaged.insert("/b/BAD.ZIP");
  // The dry run moved GOOD.ZIP and BAD.ZIP into /d; NEW.ZIP holds bytes of its own.
  std::map<std::string, std::string> board = {{"/d/GOOD.ZIP", "/u/GOOD.ZIP"},
                                              {"/d/BAD.ZIP", "/b/BAD.ZIP"}};
  // The function maps a path after the planned moves to the file whose bytes are there now; an
  // empty result stands for an archive the run itself would make.
  CheckingArchiveWriter writer(judge, [&](const std::string& path) {
    auto at = board.find(path);
    return at == board.end() ? std::string() : at->second;
  });
  // With two rounds of Check and PutDiz each known file is asked about four times, yet the judge
  // may see it once. The remembered damage must be thrown again each time.
  for (int round = 0; round < 2; ++round) {
    writer.Check(ArchiveKind::Zip, "/d/GOOD.ZIP");
    writer.PutDiz(ArchiveKind::Zip, "/d/GOOD.ZIP", "text", ArchiveOrigin::JustMovedIn);
    // The message names the file that exists now, /b/BAD.ZIP, not the path it would be moved to.
    EXPECT_THROW_MESSAGE(writer.Check(ArchiveKind::Zip, "/d/BAD.ZIP"), DamagedArchive,
                         "cannot read /b/BAD.ZIP: bad");
    EXPECT_THROW(writer.PutDiz(ArchiveKind::Zip, "/d/BAD.ZIP", "text", ArchiveOrigin::JustMovedIn),
                 DamagedArchive);
    writer.Check(ArchiveKind::Zip, "/d/NEW.ZIP");
  }
  // NEW.ZIP is missing from the map because nothing on the board could be judged for it.
  EXPECT_EQ(judge.asked, (std::map<std::string, int>{{"/u/GOOD.ZIP", 1}, {"/b/BAD.ZIP", 1}}));
}

}  // namespace
}  // namespace kovra
