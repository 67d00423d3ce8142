#include "platform/crc.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace kovra {

namespace {

template <class T>
std::array<T, 256> MakeTable(uint32_t polynomial) {
  std::array<T, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? polynomial ^ (c >> 1) : c >> 1;
    table[i] = static_cast<T>(c);
  }
  return table;
}

const std::array<uint16_t, 256> kCrc16Table = MakeTable<uint16_t>(0xA001u);

}  // namespace

// zlib's, which is linked already (libzip uses it).
uint32_t Crc32(std::string_view bytes, uint32_t crc) {
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  uLong value = crc;
  // zlib takes lengths as uInt: a view longer than that goes in pieces.
  for (size_t n = bytes.size(); n > 0;) {
    auto piece = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    value = crc32(value, p, piece);
    p += piece;
    n -= piece;
  }
  return static_cast<uint32_t>(value);
}

uint16_t Crc16(std::string_view bytes, uint16_t crc) {
  for (char ch : bytes) {
    crc = static_cast<uint16_t>(kCrc16Table[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8));
  }
  return crc;
}

}  // namespace kovra
