#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "archive/archive_types.h"
#include "platform/filesystem.h"

namespace kovra {

// The most bytes of a FILE_ID.DIZ that are read: a description is a few hundred.
inline constexpr size_t kMaxDizBytes = size_t{64} * 1024;

// The bytes of the FILE_ID.DIZ (any spelling of case, no directory part) that the archive of
// `kind` at `hostPath` holds, unpacked; nothing when it holds none. Reads only: the headers that
// lead to the member (a ZIP's central directory), then the member. Throws DamagedArchive when
// the archive cannot be walked, or its FILE_ID.DIZ is larger than kMaxDizBytes, packed in a way
// not read here or fails its check; RunError for a failure of the system.
std::optional<std::string> ReadDiz(FileSystem& fs, ArchiveKind kind, const std::string& hostPath);

}  // namespace kovra
