/*
 * Replaces the description member of a PAK archive, or makes a new archive with one stored member.
 * Stage walks the headers from offset 0, checking each before trusting its sizes, and notes the
 * byte ranges of members to keep. Only when the walk and the trailer check have passed does it
 * open a temporary file, copy those ranges unchanged and append the new member, end marker and
 * trailer. Staging leaves the commit to the caller; creation commits by itself.
 */
#include "archive/archive_pak.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <vector>

#include "archive/archive_common.h"
#include "archive/archive_reader.h"
#include "archive/archive_replacement.h"

namespace kovra::archive_internal {

namespace {

constexpr uint8_t kMarker = 0x1A;
constexpr uint8_t kEnd = 0;
constexpr uint8_t kOldStored = 1;  // header without the original size
constexpr uint8_t kStored = 2;
constexpr uint8_t kLastKnownMethod = 11;  // PAK's distilled
constexpr size_t kNameField = 13;

// The explicit length keeps the NUL; built from the literal alone, the string would stop after 1A.
const std::string kEndMarker("\x1A\x00", 2);
// What PAK puts after the end marker when it has no extended records to keep.
const std::string kEmptyExtensions("\xFE\x00", 2);

void RequireStorableName(const std::string& path, std::string_view name) {
  if (name.empty() || name.size() >= kNameField) {
    Fail("cannot store a member in", path, "member name must be 1 to 12 bytes in a PAK archive");
  }
  for (char c : name) {
    if (static_cast<uint8_t>(c) < 0x20)
      Fail("cannot store a member in", path, "bad member name for a PAK archive");
  }
}

// Builds header and data as the walk in Stage reads them back: packed size at 15, CRC at 23,
// original size at 25, data at 29.
std::string StoredMember(const std::string& path, std::string_view name, std::string_view data,
                         uint32_t now) {
  if (data.size() > 0xFFFFFFFFu)
    Fail("cannot store a member in", path, "member too large for a PAK archive");
  auto size = static_cast<uint32_t>(data.size());
  std::string h;
  h.push_back(static_cast<char>(kMarker));
  h.push_back(static_cast<char>(kStored));
  h += name;
  // Pads the name with NULs to the fixed field, so the sizes start at offset 15; a name of at most
  // 12 bytes keeps its terminator.
  h.resize(2 + kNameField, '\0');
  PutLe32(h, size);
  PutLe16(h, static_cast<uint16_t>(now >> 16));     // date
  PutLe16(h, static_cast<uint16_t>(now & 0xFFFF));  // time
  PutLe16(h, Crc16(data));
  PutLe32(h, size);
  return h + std::string(data);
}

}  // namespace

namespace {

// The walk of the archive and, unless `walkOnly`, the rewrite made ready.
std::optional<StagedDiz> Stage(FileSystem& fs, const std::string& path, std::string_view diz,
                               bool walkOnly) {
  ArchiveReader in(fs, path, "a PAK");
  in.RequireNotEmpty();

  std::vector<std::pair<uint64_t, uint64_t>> keep;
  uint64_t pos = 0;
  for (;;) {
    if (in.Byte(pos) != kMarker) in.Corrupt("no header marker 1A", pos);
    uint8_t method = in.Byte(pos + 1);
    if (method == kEnd) {
      pos += 2;
      break;
    }
    if (method > kLastKnownMethod) {
      in.Unsupported("PAK member of method " + std::to_string(method) + " at offset " +
                     std::to_string(pos) + " is not handled");
    }
    // 2 bytes of marker and method, 13 of name, 4 of packed size, 2 each of date, time and CRC
    // make 25; the original size adds 4.
    size_t headerSize = method == kOldStored ? 25 : 29;
    std::string h = in.Read(pos, headerSize);
    std::string_view field = std::string_view(h).substr(2, kNameField);
    size_t nul = field.find('\0');
    // Refuses an empty name and one with no NUL in its 13 bytes.
    if (nul == 0 || nul == std::string_view::npos) in.Corrupt("bad file name", pos + 2);
    for (char c : field.substr(0, nul)) {
      if (static_cast<uint8_t>(c) < 0x20) in.Corrupt("bad file name", pos + 2);
    }
    uint32_t packed = Le32(h, 15);
    uint32_t original = method == kOldStored ? packed : Le32(h, 25);
    uint64_t data = pos + headerSize;
    in.RequireRange(data, packed, "member data");
    // Other methods are not unpacked, so their CRC goes unchecked and their bytes are copied as
    // they are.
    if (method == kOldStored || method == kStored) {
      if (packed != original) in.Corrupt("stored member sizes differ", pos);
      if (in.Crc16(data, packed) != Le16(h, 23)) in.Corrupt("bad data CRC", data);
    }
    uint64_t next = data + packed;
    // Every member with the description's name is left out, so duplicates go too.
    if (!IsDizName(field.substr(0, nul))) keep.emplace_back(pos, next - pos);
    pos = next;
  }
  // What PAK keeps after the end marker: nothing, or an empty trailer of extended records.
  std::string tail;
  // The size test comes first because Read throws when the range passes the end; a lone FE as the
  // last byte falls to the branch below and is refused.
  if (in.Size() - pos >= kEmptyExtensions.size() &&
      in.Read(pos, kEmptyExtensions.size()) == kEmptyExtensions) {
    tail = kEmptyExtensions;
  } else if (pos < in.Size() && in.Byte(pos) == 0xFE) {
    in.Unsupported("PAK extended records after the end marker (offset " + std::to_string(pos) +
                   ") are not handled");
  }
  in.RequireOnlyPaddingAfter(pos + tail.size());
  // All checks of the old archive lie above this line, so a check alone creates no temporary file.
  if (walkOnly) return std::nullopt;

  // Built before the temporary file, so that an oversized description fails without creating one.
  std::string member = StoredMember(path, kDizName, diz, DosDateTime(std::time(nullptr)));
  StagedDiz staged{std::nullopt, std::make_unique<ReplacementFile>(fs, path, "pak"), in.Stat()};
  ReplacementFile& out = *staged.replacement;
  for (const auto& [offset, length] : keep) out.CopyFrom(in.Input(), offset, length);
  out.Write(member);
  out.Write(kEndMarker);
  out.Write(tail);
  return staged;
}

}  // namespace

StagedDiz PakStageDiz(FileSystem& fs, const std::string& path, std::string_view diz) {
  // Without walkOnly, Stage returns a value or throws, so the optional is never empty here.
  return std::move(*Stage(fs, path, diz, false));
}

void PakCheck(FileSystem& fs, const std::string& path) {
  Stage(fs, path, {}, true);
}

void PakCreate(FileSystem& fs, const std::string& path, const std::string& memberName,
               std::string_view data) {
  RequireStorableName(path, memberName);
  RequireMissing(fs, path);
  std::string member = StoredMember(path, memberName, data, DosDateTime(std::time(nullptr)));
  ReplacementFile out(fs, path, "pak");
  out.Write(member);
  out.Write(kEndMarker);
  out.CommitNew();
}

}  // namespace kovra::archive_internal
