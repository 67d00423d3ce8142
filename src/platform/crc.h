#pragma once

#include <cstdint>
#include <string_view>

namespace kovra {

// The CRC-32 of ZIP and ARJ (reflected 0xEDB88320, start and end inverted), also the check of
// Kovra's own journals; `crc` continues an earlier result over more bytes.
uint32_t Crc32(std::string_view bytes, uint32_t crc = 0);
// The CRC-16 with polynomial 0xA001 (reflected 0x8005) and start 0, as ARC and LHA use.
uint16_t Crc16(std::string_view bytes, uint16_t crc = 0);

}  // namespace kovra
