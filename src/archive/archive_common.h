#pragma once

// Pieces shared by the archive writers: the one shape of their failures, the checks on the path,
// checksums, DOS time stamps and the platform's little-endian fields.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "archive/archive_types.h"
#include "platform/bytecodec.h"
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
using kovra::Le16;
using kovra::Le32;
using kovra::Le64;
using kovra::PutLe16;
using kovra::PutLe32;
using kovra::PutLe64;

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
