#pragma once

// Pieces shared by the archive writers: the one shape of their failures, the checks on the path,
// checksums, DOS time stamps and little-endian fields.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "archive/archive_types.h"
#include "platform/crc.h"
#include "platform/filesystem.h"

namespace kovra::archive_internal {

// Throws DamagedArchive: "<what> <path>: <why>", for a property of the file itself.
[[noreturn]] void Damaged(const std::string& what, const std::string& path, const std::string& why);
// Throws RunError in the same shape, for anything else.
[[noreturn]] void Fail(const std::string& action, const std::string& path, const std::string& why);

// Runs `step`; a failure of the system inside it is told as `action` on `path` (the archive, not
// the temporary file it was writing), with the system's reason. DamagedArchive passes unchanged.
template <typename Step>
void AsStepOf(const std::string& action, const std::string& path, Step step);
[[noreturn]] void Rethrow(const std::string& action, const std::string& path, const RunError& e);
// The failure that Rethrow throws.
RunError FailureOf(const std::string& action, const std::string& path, const RunError& e);

// Refuses anything but an existing regular file; symbolic links are not followed.
FileStat RequireRegularFile(FileSystem& fs, const std::string& path);
// Refuses a path that exists in any form, a dangling symbolic link included.
void RequireMissing(FileSystem& fs, const std::string& path);

using kovra::Crc16;
using kovra::Crc32;

// MS-DOS date in the high half, time in the low half, of local time `when`; times before 1980
// become 1980-01-01 00:00:00.
uint32_t DosDateTime(std::time_t when);

// True when `name` is FILE_ID.DIZ in any mix of ASCII letter case, with no directory part.
bool IsDizName(std::string_view name);

inline constexpr std::string_view kDizName = "FILE_ID.DIZ";

// An upload received by XMODEM ends in ^Z (or NUL) bytes up to the next block of 128 or 1,024
// bytes: a tail shorter than that of those bytes only is padding, not part of the archive.
inline constexpr uint64_t kMaxPadding = 1024;
bool IsTransferPadding(std::string_view tail);

// A count with its thousands grouped by commas: "1,777".
std::string Grouped(uint64_t n);

inline uint16_t Le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}
inline uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(Le16(b, at)) | (static_cast<uint32_t>(Le16(b, at + 2)) << 16);
}
inline uint64_t Le64(std::string_view b, size_t at) {
  return static_cast<uint64_t>(Le32(b, at)) | (static_cast<uint64_t>(Le32(b, at + 4)) << 32);
}
inline void PutLe16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
inline void PutLe32(std::string& out, uint32_t v) {
  PutLe16(out, static_cast<uint16_t>(v & 0xFFFF));
  PutLe16(out, static_cast<uint16_t>(v >> 16));
}
inline void PutLe64(std::string& out, uint64_t v) {
  PutLe32(out, static_cast<uint32_t>(v & 0xFFFFFFFFu));
  PutLe32(out, static_cast<uint32_t>(v >> 32));
}

template <typename Step>
void AsStepOf(const std::string& action, const std::string& path, Step step) {
  try {
    step();
  } catch (const DamagedArchive&) {
    throw;
  } catch (const RunError& e) {
    Rethrow(action, path, e);
  }
}

}  // namespace kovra::archive_internal
