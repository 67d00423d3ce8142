/*
 * Supplies the archive writers with error throwers, path checks, checksums, DOS time stamps and
 * the FILE_ID.DIZ name test. Damaged throws DamagedArchive, whereas Fail and Rethrow throw a plain
 * RunError, which lets a caller tell a bad archive from a failed run.
 */
#include "platform/archive_common.h"

#include <array>

namespace kovra::archive_internal {

namespace {

std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Runs one byte through the polynomial, low bit first. Entry 128 shifts down to 1 in seven
    // steps, and the eighth makes it 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xA001u ^ (c >> 1) : c >> 1;
    table[i] = static_cast<uint16_t>(c);
  }
  return table;
}

const std::array<uint32_t, 256> kCrc32Table = MakeCrc32Table();
const std::array<uint16_t, 256> kCrc16Table = MakeCrc16Table();

}  // namespace

void Damaged(const std::string& what, const std::string& path, const std::string& why) {
  throw DamagedArchive(what, path, why);
}

void Fail(const std::string& action, const std::string& path, const std::string& why) {
  throw RunError(action, path, why);
}

void Rethrow(const std::string& action, const std::string& path, const RunError& e) {
  throw FailureOf(action, path, e);
}

RunError FailureOf(const std::string& action, const std::string& path, const RunError& e) {
  // Keeps only the inner reason, so that actions and paths do not pile up; without one, the whole
  // message serves.
  return RunError(action, path, e.reason().empty() ? std::string(e.what()) : e.reason());
}

FileStat RequireRegularFile(FileSystem& fs, const std::string& path) {
  FileStat st = fs.Stat(path);
  switch (st.kind) {
    case FileKind::Regular:
      return st;
    case FileKind::Missing:
      Fail("cannot open", path, "No such file or directory");
    case FileKind::Directory:
      Fail("cannot open", path, "Is a directory");
    default:
      Fail("cannot open", path, "not a regular file (symbolic links are not followed)");
  }
}

void RequireMissing(FileSystem& fs, const std::string& path) {
  if (fs.Stat(path).kind != FileKind::Missing) Fail("cannot create", path, "File exists");
}

uint32_t Crc32(std::string_view bytes, uint32_t crc) {
  // Inverting on entry and exit lets a result be passed back in as `crc` to continue over the next
  // piece.
  crc = ~crc;
  for (char ch : bytes) crc = kCrc32Table[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint16_t Crc16(std::string_view bytes, uint16_t crc) {
  for (char ch : bytes) {
    crc = static_cast<uint16_t>(kCrc16Table[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8));
  }
  return crc;
}

// 2024-03-15 13:45:30 gives date 0x586F and time 0x6DAF, so 0x586F6DAF. Seconds are halved, and an
// odd one is lost.
uint32_t DosDateTime(std::time_t when) {
  struct tm t {};
  if (localtime_r(&when, &t) == nullptr || t.tm_year < 80) return 0x00210000u;
  // The year field has seven bits, so 1980 + 127 = 2107 is the last year; later times become its
  // final moment, 23:59:58.
  if (t.tm_year > 207) return (127u << 25) | (12u << 21) | (31u << 16) | 0xBF7Du;
  uint32_t date = (static_cast<uint32_t>(t.tm_year - 80) << 9) |
                  (static_cast<uint32_t>(t.tm_mon + 1) << 5) | static_cast<uint32_t>(t.tm_mday);
  uint32_t time = (static_cast<uint32_t>(t.tm_hour) << 11) |
                  (static_cast<uint32_t>(t.tm_min) << 5) | static_cast<uint32_t>(t.tm_sec / 2);
  return (date << 16) | time;
}

bool IsDizName(std::string_view name) {
  if (name.size() != kDizName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Folded by hand because toupper would follow the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kDizName[i]) return false;
  }
  return true;
}

}  // namespace kovra::archive_internal
