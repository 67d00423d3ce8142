#include "archive/archive_arj.h"

#include <ctime>
#include <optional>
#include <vector>

#include "archive/archive_common.h"
#include "archive/archive_reader.h"
#include "archive/archive_replacement.h"
#include "platform/posix.h"

namespace kovra::archive_internal {

namespace {

constexpr uint16_t kMaxBasicSize = 2600;
constexpr uint8_t kMinFirstHeaderSize = 30;
constexpr uint8_t kArchiverVersion = 6;
constexpr uint8_t kHostMsDos = 0;
constexpr uint8_t kHostUnix = 2;
constexpr uint8_t kHostNext = 8;

// Main header flags.
constexpr uint8_t kMainVolume = 0x04;
constexpr uint8_t kMainProtected = 0x08;
constexpr uint8_t kMainSecured = 0x40;
// Member header flags.
constexpr uint8_t kGarbled = 0x01;
constexpr uint8_t kVolume = 0x04;
constexpr uint8_t kExtFile = 0x08;
// File types.
constexpr uint8_t kBinary = 0;
constexpr uint8_t kText = 1;
constexpr uint8_t kMainHeader = 2;
constexpr uint8_t kDirectory = 3;
constexpr uint8_t kVolumeLabel = 4;

struct Block {
  uint64_t offset = 0;  // of the header id
  std::string basic;    // first_hdr_size through the comment's NUL
  uint64_t end = 0;     // just past the extended headers
};

// Reads one header block; false for the end-of-archive header (basic header size 0).
bool ReadBlock(ArchiveReader& in, uint64_t offset, Block& block) {
  std::string head = in.Read(offset, 4);
  if (static_cast<uint8_t>(head[0]) != 0x60 || static_cast<uint8_t>(head[1]) != 0xEA) {
    in.Corrupt("no header id 60 EA", offset);
  }
  uint16_t size = Le16(head, 2);
  block.offset = offset;
  if (size == 0) {
    block.end = offset + 4;
    return false;
  }
  if (size > kMaxBasicSize) {
    in.Corrupt("basic header size " + std::to_string(size) + " is over 2600", offset + 2);
  }
  block.basic = in.Read(offset + 4, size);
  if (Le32(in.Read(offset + 4 + size, 4), 0) != Crc32(block.basic)) {
    in.Corrupt("bad header checksum", offset);
  }
  if (static_cast<uint8_t>(block.basic[0]) < kMinFirstHeaderSize ||
      static_cast<uint8_t>(block.basic[0]) > size) {
    in.Corrupt("bad first header size", offset + 4);
  }
  uint64_t pos = offset + 4 + size + 4;
  for (;;) {
    uint16_t extSize = Le16(in.Read(pos, 2), 0);
    if (extSize == 0) break;
    std::string ext = in.Read(pos + 2, extSize);
    if (Le32(in.Read(pos + 2 + extSize, 4), 0) != Crc32(ext)) {
      in.Corrupt("bad extended header checksum", pos);
    }
    pos += 2 + extSize + 4;
  }
  block.end = pos + 2;
  return true;
}

// The file name of a member header: from first_hdr_size to its NUL.
std::string MemberName(ArchiveReader& in, const Block& block) {
  size_t start = static_cast<uint8_t>(block.basic[0]);
  size_t nul = block.basic.find('\0', start);
  if (nul == std::string::npos || block.basic.find('\0', nul + 1) == std::string::npos) {
    in.Corrupt("file name or comment is not terminated", block.offset);
  }
  return block.basic.substr(start, nul - start);
}

// A header block with its id, size, CRC and an empty list of extended headers.
std::string Frame(const std::string& basic) {
  std::string out = "\x60\xEA";
  PutLe16(out, static_cast<uint16_t>(basic.size()));
  out += basic;
  PutLe32(out, Crc32(basic));
  PutLe16(out, 0);
  return out;
}

void RequireStorableName(const std::string& path, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) {
    Fail("cannot store a member in", path, "bad member name for an ARJ archive");
  }
  if (name.size() > kMaxBasicSize - kMinFirstHeaderSize - 2) {
    Fail("cannot store a member in", path, "member name too long for an ARJ archive");
  }
}

std::string MainHeader(const std::string& archiveName, uint32_t now) {
  std::string b;
  b.push_back(static_cast<char>(kMinFirstHeaderSize));
  b.push_back(static_cast<char>(kArchiverVersion));
  b.push_back(1);  // minimum version to extract
  b.push_back(static_cast<char>(kHostMsDos));
  b.push_back(0);  // flags
  b.push_back(0);  // security version
  b.push_back(static_cast<char>(kMainHeader));
  b.push_back(0);
  PutLe32(b, now);  // created
  PutLe32(b, now);  // modified
  PutLe32(b, 0);    // archive size
  PutLe32(b, 0);    // security envelope position
  PutLe16(b, 0);    // filespec position
  PutLe16(b, 0);    // security envelope length
  b.push_back(0);   // encryption version
  b.push_back(0);   // last chapter
  // The name the archive was created under; readers only show it.
  b += archiveName.substr(0, kMaxBasicSize - kMinFirstHeaderSize - 2);
  b.push_back('\0');
  b.push_back('\0');  // comment
  return Frame(b);
}

// The new member is marked as made on the host of the archive's other members, or an archiver on
// that host complains of a binary file from another system; the attributes are that host's kind.
std::string StoredMember(const std::string& path, const std::string& name, std::string_view data,
                         uint32_t now, uint8_t host = kHostMsDos) {
  if (data.size() > 0xFFFFFFFFu)
    Fail("cannot store a member in", path, "member too large for an ARJ archive");
  auto size = static_cast<uint32_t>(data.size());
  std::string b;
  b.push_back(static_cast<char>(kMinFirstHeaderSize));
  b.push_back(static_cast<char>(kArchiverVersion));
  b.push_back(1);  // minimum version to extract
  b.push_back(static_cast<char>(host));
  b.push_back(0);  // flags
  b.push_back(0);  // method: stored
  b.push_back(static_cast<char>(kBinary));
  b.push_back(0);
  PutLe32(b, now);
  PutLe32(b, size);
  PutLe32(b, size);
  PutLe32(b, Crc32(data));
  PutLe16(b, 0);  // filespec position: the name has no directory part
  // A regular file readable by all (rw-r--r--) for a Unix host, else DOS attributes: archive.
  PutLe16(b, host == kHostUnix || host == kHostNext ? 0x81A4 : 0x20);
  b.push_back(0);  // first chapter
  b.push_back(0);  // last chapter
  b += name;
  b.push_back('\0');
  b.push_back('\0');  // comment
  return Frame(b) + std::string(data);
}

const std::string kEndOfArchive("\x60\xEA\x00\x00", 4);

}  // namespace

namespace {

// The walk of the archive and, unless `walkOnly`, the rewrite made ready.
std::optional<StagedDiz> Stage(FileSystem& fs, const std::string& path, std::string_view diz,
                               bool walkOnly) {
  ArchiveReader in(fs, path, "an ARJ");
  in.RequireNotEmpty();

  Block main;
  if (!ReadBlock(in, 0, main)) in.Corrupt("no main header", 0);
  auto mainFlags = static_cast<uint8_t>(main.basic[4]);
  if (static_cast<uint8_t>(main.basic[6]) != kMainHeader) in.Corrupt("no main header", 0);
  if (mainFlags & kMainVolume) in.Unsupported("multiple-volume ARJ archives are not handled");
  if (mainFlags & kMainSecured) {
    in.Unsupported("the ARJ archive is secured; changing it would break the envelope");
  }
  if (mainFlags & kMainProtected) {
    in.Unsupported("the ARJ archive carries recovery data that would no longer match");
  }
  if (static_cast<uint8_t>(main.basic[29]) != 0) {
    in.Unsupported("ARJ archives with chapters are not handled");
  }

  // Byte ranges of the members that stay.
  std::vector<std::pair<uint64_t, uint64_t>> keep;
  auto host = static_cast<uint8_t>(main.basic[3]);
  bool hostOfMembers = false;
  uint64_t pos = main.end;
  for (;;) {
    Block block;
    if (!ReadBlock(in, pos, block)) {
      pos = block.end;
      break;
    }
    const std::string& b = block.basic;
    auto flags = static_cast<uint8_t>(b[4]);
    auto method = static_cast<uint8_t>(b[5]);
    auto type = static_cast<uint8_t>(b[6]);
    if (type != kBinary && type != kText && type != kDirectory && type != kVolumeLabel) {
      in.Unsupported("ARJ member of file type " + std::to_string(type) + " at offset " +
                     std::to_string(pos) + " is not handled");
    }
    if (flags & (kVolume | kExtFile)) {
      in.Unsupported("ARJ members split across volumes are not handled");
    }
    std::string name = MemberName(in, block);
    uint32_t packed = Le32(b, 12);
    in.RequireRange(block.end, packed, "member data");
    if (method == 0 && type == kBinary && !(flags & kGarbled)) {
      if (packed != Le32(b, 16)) in.Corrupt("stored member sizes differ", pos);
      if (in.Crc32(block.end, packed) != Le32(b, 20)) in.Corrupt("bad data CRC", block.end);
    }
    uint64_t next = block.end + packed;
    if (!IsDizName(name)) {
      keep.emplace_back(pos, next - pos);
      if (!hostOfMembers) host = static_cast<uint8_t>(b[3]);
      hostOfMembers = true;
    }
    pos = next;
  }
  in.RequireOnlyPaddingAfter(pos);
  if (walkOnly) return std::nullopt;

  uint32_t now = DosDateTime(std::time(nullptr));
  std::string member = StoredMember(path, std::string(kDizName), diz, now, host);
  StagedDiz staged{std::nullopt, std::make_unique<ReplacementFile>(fs, path, "arj"), in.Stat()};
  ReplacementFile& out = *staged.replacement;
  out.CopyFrom(in.Input(), 0, main.end);
  for (const auto& [offset, length] : keep) out.CopyFrom(in.Input(), offset, length);
  out.Write(member);
  out.Write(kEndOfArchive);
  return staged;
}

}  // namespace

StagedDiz ArjStageDiz(FileSystem& fs, const std::string& path, std::string_view diz) {
  return std::move(*Stage(fs, path, diz, false));
}

void ArjCheck(FileSystem& fs, const std::string& path) {
  Stage(fs, path, {}, true);
}

void ArjCreate(FileSystem& fs, const std::string& path, const std::string& memberName,
               std::string_view data) {
  RequireStorableName(path, memberName);
  RequireMissing(fs, path);
  uint32_t now = DosDateTime(std::time(nullptr));
  std::string member = StoredMember(path, memberName, data, now);
  ReplacementFile out(fs, path, "arj");
  out.Write(MainHeader(posix::BaseName(path), now));
  out.Write(member);
  out.Write(kEndOfArchive);
  out.CommitNew();
}

}  // namespace kovra::archive_internal
