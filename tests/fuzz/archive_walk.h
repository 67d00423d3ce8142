#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive.h"

namespace kovra::fuzz {

// Writes the bytes as an archive in a private directory and has the real writer put FILE_ID.DIZ
// into it. Either the writer refuses with RunError and the file is as it was, or it succeeds and
// the file holds the new description as a stored member, which the writer then accepts again. No
// other file is ever left in the directory.
void CheckPutDiz(ArchiveKind kind, const uint8_t* data, size_t size);

}  // namespace kovra::fuzz
