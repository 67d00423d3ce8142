#include "platform/crc.h"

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

// Eight tables, so that eight bytes take one step: table k moves a byte's remainder k bytes on.
using Crc32Tables = std::array<std::array<uint32_t, 256>, 8>;

Crc32Tables MakeCrc32Tables() {
  Crc32Tables t{};
  t[0] = MakeTable<uint32_t>(0xEDB88320u);
  for (size_t k = 1; k < t.size(); ++k)
    for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

const Crc32Tables kCrc32 = MakeCrc32Tables();

uint32_t Le32At(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint32_t Crc32(std::string_view bytes, uint32_t crc) {
  crc = ~crc;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint32_t lo = Le32At(p) ^ crc;
    uint32_t hi = Le32At(p + 4);
    crc = kCrc32[7][lo & 0xFF] ^ kCrc32[6][(lo >> 8) & 0xFF] ^ kCrc32[5][(lo >> 16) & 0xFF] ^
          kCrc32[4][lo >> 24] ^ kCrc32[3][hi & 0xFF] ^ kCrc32[2][(hi >> 8) & 0xFF] ^
          kCrc32[1][(hi >> 16) & 0xFF] ^ kCrc32[0][hi >> 24];
  }
  for (; n > 0; ++p, --n) crc = kCrc32[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint16_t Crc16(std::string_view bytes, uint16_t crc) {
  for (char ch : bytes) {
    crc = static_cast<uint16_t>(kCrc16Table[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8));
  }
  return crc;
}

}  // namespace kovra
