// The PAK walker on any bytes: see CheckPutDiz for what must hold.
#include <cstddef>
#include <cstdint>

#include "fuzz/archive_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kovra::fuzz::CheckPutDiz(kovra::ArchiveKind::Pak, data, size);
  return 0;
}
