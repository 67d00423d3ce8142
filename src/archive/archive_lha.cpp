#include "archive/archive_lha.h"

#include <ctime>
#include <optional>
#include <vector>

#include "archive/archive_common.h"
#include "archive/archive_reader.h"
#include "archive/archive_replacement.h"

namespace kovra::archive_internal {

namespace {

// Extended header types.
constexpr uint8_t kExtHeaderCrc = 0x00;
constexpr uint8_t kExtFileName = 0x01;
constexpr uint8_t kExtDirectory = 0x02;

constexpr size_t kMaxLevel0Name = 255 - 22;

struct Member {
  uint64_t offset = 0;
  uint64_t end = 0;  // past the member's data
  std::string name;
  bool hasDirectory = false;
  uint8_t level = 0;
  char os = 'M';  // the system it was made on, for the levels that say
};

bool IsStored(std::string_view method) {
  return method == "-lh0-" || method == "-lz4-";
}

class Walker {
 public:
  explicit Walker(ArchiveReader& in) : in_(in) {}

  // Reads the member at `pos`; false at the end of the archive, with `pos` moved past the end
  // marker when there is one.
  bool Next(uint64_t& pos, Member& m) {
    if (pos == in_.Size()) return false;
    // A transfer's padding where the end marker would be (a header is never all ^Z or NUL).
    if (in_.Size() - pos < kMaxPadding &&
        IsTransferPadding(in_.Read(pos, static_cast<size_t>(in_.Size() - pos))))
      return false;
    if (in_.Byte(pos) == 0) {
      ++pos;
      return false;
    }
    std::string fixed = in_.Read(pos, 22);
    std::string method = fixed.substr(2, 5);
    if (method[0] != '-' || method[4] != '-') in_.Corrupt("no method id like -lh0-", pos + 2);
    m = Member();
    m.offset = pos;
    auto level = static_cast<uint8_t>(fixed[20]);
    m.level = level;
    uint64_t dataOffset = 0;
    uint64_t dataSize = 0;
    uint16_t dataCrc = 0;
    uint32_t original = 0;
    if (level == 0 || level == 1) {
      size_t total = static_cast<uint8_t>(fixed[0]) + 2u;
      if (total < 24) in_.Corrupt("header too short", pos);
      std::string h = in_.Read(pos, total);
      unsigned sum = 0;
      for (size_t i = 2; i < total; ++i) sum += static_cast<uint8_t>(h[i]);
      if ((sum & 0xFF) != static_cast<uint8_t>(h[1])) in_.Corrupt("bad header checksum", pos);
      size_t nameLength = static_cast<uint8_t>(h[21]);
      size_t needed = 22 + nameLength + 2 + (level == 1 ? 3 : 0);
      if (total < needed) in_.Corrupt("header too short for its file name", pos);
      m.name = h.substr(22, nameLength);
      dataCrc = Le16(h, 22 + nameLength);
      if (level == 1) m.os = h[22 + nameLength + 2];
      original = Le32(h, 11);
      uint64_t packed = Le32(h, 7);
      dataOffset = pos + total;
      if (level == 1) {
        // The size field counts the extended headers too.
        uint64_t extBytes = 0;
        uint16_t next = Le16(h, total - 2);
        while (next != 0) {
          if (next < 3) in_.Corrupt("extended header too short", dataOffset);
          std::string ext = in_.Read(dataOffset, next);
          Extension(ext.substr(0, next - 2u), m);
          dataOffset += next;
          extBytes += next;
          next = Le16(ext, next - 2u);
        }
        if (extBytes > packed) in_.Corrupt("extended headers larger than the member", pos + 7);
        packed -= extBytes;
      }
      dataSize = packed;
    } else if (level == 2) {
      size_t total = Le16(fixed, 0);
      if (total < 26) in_.Corrupt("header too short", pos);
      std::string h = in_.Read(pos, total);
      dataSize = Le32(h, 7);
      original = Le32(h, 11);
      dataCrc = Le16(h, 21);
      m.os = h[23];
      size_t at = 24;
      size_t crcAt = 0;
      uint16_t next = Le16(h, at);
      at += 2;
      while (next != 0) {
        if (next < 3 || next > total - at) in_.Corrupt("bad extended header size", pos + at);
        if (static_cast<uint8_t>(h[at]) == kExtHeaderCrc && next >= 5) crcAt = at + 1;
        Extension(h.substr(at, next - 2u), m);
        at += next;
        next = Le16(h, at - 2);
      }
      // A level-2 header may end in one byte of padding.
      if (total - at > 1) in_.Corrupt("unaccounted bytes in the header", pos + at);
      if (crcAt != 0) {
        uint16_t stated = Le16(h, crcAt);
        h[crcAt] = h[crcAt + 1] = '\0';
        if (Crc16(h) != stated) in_.Corrupt("bad header CRC", pos);
      }
      dataOffset = pos + total;
    } else if (level == 3) {
      in_.Unsupported("LHA headers of level 3 are not handled");
    } else {
      in_.Corrupt("unknown header level " + std::to_string(level), pos + 20);
    }
    in_.RequireRange(dataOffset, dataSize, "member data");
    if (IsStored(method)) {
      if (dataSize != original) in_.Corrupt("stored member sizes differ", pos);
      if (in_.Crc16(dataOffset, dataSize) != dataCrc) in_.Corrupt("bad data CRC", dataOffset);
    }
    m.end = dataOffset + dataSize;
    pos = m.end;
    return true;
  }

 private:
  // One extended header without its trailing size of the next one.
  void Extension(const std::string& ext, Member& m) {
    auto type = static_cast<uint8_t>(ext[0]);
    if (type == kExtFileName) m.name = ext.substr(1);
    if (type == kExtDirectory && ext.size() > 1) m.hasDirectory = true;
  }

  ArchiveReader& in_;
};

void RequireStorableName(const std::string& path, const std::string& name) {
  if (name.empty()) Fail("cannot store a member in", path, "bad member name for an LHA archive");
  if (name.size() > kMaxLevel0Name)
    Fail("cannot store a member in", path, "member name too long for an LHA archive");
}

void PutChecksum(std::string& h) {
  unsigned sum = 0;
  for (size_t i = 2; i < h.size(); ++i) sum += static_cast<uint8_t>(h[i]);
  h[0] = static_cast<char>(h.size() - 2);
  h[1] = static_cast<char>(sum & 0xFF);
}

// A stored member with a header of `level` (0, 1 or 2, as the archive's other members have it,
// so that readers that go by the first header meet the same kind throughout).
std::string StoredMember(const std::string& path, const std::string& name, std::string_view data,
                         std::time_t when, uint8_t level = 0, char os = 'M') {
  if (data.size() > 0xFFFFFFFFu)
    Fail("cannot store a member in", path, "member too large for an LHA archive");
  auto size = static_cast<uint32_t>(data.size());
  std::string h(2, '\0');
  h += "-lh0-";
  PutLe32(h, size);
  PutLe32(h, size);
  // Levels 0 and 1 date a member in DOS time, level 2 in Unix time.
  PutLe32(h, level == 2 ? static_cast<uint32_t>(when) : DosDateTime(when));
  h.push_back(0x20);  // DOS attributes: archive
  h.push_back(static_cast<char>(level));
  if (level == 2) {
    PutLe16(h, Crc16(data));
    h.push_back(os);
    PutLe16(h, 5);  // the next header: the header's CRC
    const size_t crcAt = h.size() + 1;
    h.push_back(0x00);
    PutLe16(h, 0);  // filled in below, computed with itself as 0
    PutLe16(h, static_cast<uint16_t>(3 + name.size()));
    h.push_back(0x01);
    h += name;
    PutLe16(h, 0);
    // A total size whose low byte is 0 would read as the end marker: one byte of padding.
    if ((h.size() & 0xFF) == 0) h.push_back('\0');
    h[0] = static_cast<char>(h.size() & 0xFF);
    h[1] = static_cast<char>(h.size() >> 8);
    uint16_t crc = Crc16(h);
    h[crcAt] = static_cast<char>(crc & 0xFF);
    h[crcAt + 1] = static_cast<char>(crc >> 8);
    return h + std::string(data);
  }
  h.push_back(static_cast<char>(name.size()));
  h += name;
  PutLe16(h, Crc16(data));
  if (level == 1) {
    h.push_back(os);
    PutLe16(h, 0);  // no extended headers
  }
  PutChecksum(h);
  return h + std::string(data);
}

}  // namespace

namespace {

// The walk of the archive and, unless `walkOnly`, the rewrite made ready.
std::optional<StagedDiz> Stage(FileSystem& fs, const std::string& path, std::string_view diz,
                               bool walkOnly) {
  ArchiveReader in(fs, path, "an LHA");
  in.RequireNotEmpty();
  Walker walker(in);
  std::vector<std::pair<uint64_t, uint64_t>> keep;
  uint64_t pos = 0;
  size_t members = 0;
  std::optional<Member> firstKept;
  Member m;
  while (walker.Next(pos, m)) {
    ++members;
    if (IsDizName(m.name) && !m.hasDirectory) continue;
    keep.emplace_back(m.offset, m.end - m.offset);
    if (!firstKept) firstKept = m;
  }
  if (members == 0) in.Corrupt("no members", 0);
  in.RequireOnlyPaddingAfter(pos);
  if (walkOnly) return std::nullopt;

  // With no other member, level 2: what current archivers write.
  std::string member =
      StoredMember(path, std::string(kDizName), diz, std::time(nullptr),
                   firstKept ? firstKept->level : 2, firstKept ? firstKept->os : 'M');
  StagedDiz staged{std::nullopt, std::make_unique<ReplacementFile>(fs, path, "lha"), in.Stat()};
  ReplacementFile& out = *staged.replacement;
  for (const auto& [offset, length] : keep) out.CopyFrom(in.Input(), offset, length);
  out.Write(member);
  out.Write(std::string(1, '\0'));
  return staged;
}

}  // namespace

StagedDiz LhaStageDiz(FileSystem& fs, const std::string& path, std::string_view diz) {
  return std::move(*Stage(fs, path, diz, false));
}

void LhaCheck(FileSystem& fs, const std::string& path) {
  Stage(fs, path, {}, true);
}

void LhaCreate(FileSystem& fs, const std::string& path, const std::string& memberName,
               std::string_view data) {
  RequireStorableName(path, memberName);
  RequireMissing(fs, path);
  std::string member = StoredMember(path, memberName, data, std::time(nullptr));
  ReplacementFile out(fs, path, "lha");
  out.Write(member);
  out.Write(std::string(1, '\0'));
  out.CommitNew();
}

}  // namespace kovra::archive_internal
