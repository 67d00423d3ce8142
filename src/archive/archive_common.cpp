/*
 * Builds the errors, path checks, DOS time stamps and small byte tests that the archive code
 * shares, and keeps no state. Damaged is thrown for a fault of the file itself and Fail for other
 * trouble; AsStepOf hands a caught RunError to Rethrow, which throws what FailureOf makes of it.
 */
#include "archive/archive_common.h"

namespace kovra::archive_internal {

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
  // Falls back to the whole message when `e` carries no separate reason, so the cause still
  // reaches the new error.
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

uint32_t DosDateTime(std::time_t when) {
  struct tm t {};
  if (localtime_r(&when, &t) == nullptr || t.tm_year < 80) return 0x00210000u;
  // The year field has seven bits, so 127 (2107) is its top; 0xBF7D is 23:59:58, that is 23 << 11
  // | 59 << 5 | 29.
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
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kDizName[i]) return false;
  }
  return true;
}

bool IsTransferPadding(std::string_view tail) {
  // An empty tail passes; one of 1,024 bytes or more does not, whatever it holds.
  if (tail.size() >= kMaxPadding) return false;
  for (char c : tail)
    if (c != '\x1A' && c != '\0') return false;
  return true;
}

std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right: 1234567 becomes 1234,567 and then 1,234,567; stopping at 3 keeps 777
  // free of a leading comma.
  for (size_t at = digits.size(); at > 3;) {
    at -= 3;
    digits.insert(at, ",");
  }
  return digits;
}

}  // namespace kovra::archive_internal
