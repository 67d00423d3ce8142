#include "platform/crc.h"

#include <gtest/gtest.h>

#include <string>

namespace kovra {
namespace {

// One bit at a time: the definition the table-driven CRCs must agree with.
uint32_t BitwiseCrc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char ch : bytes) {
    crc ^= static_cast<uint8_t>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

TEST(CrcTest, KnownCheckValues) {
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc16("123456789"), 0xBB3Du);
}

// Every length and alignment around the eight-byte steps, whole and continued in two pieces.
TEST(CrcTest, AgreesWithTheBitwiseDefinitionAtEveryLengthAndSplit) {
  std::string bytes;
  for (int i = 0; i < 80; ++i) bytes += static_cast<char>((i * 89 + 7) & 0xFF);
  for (size_t start = 0; start < 8; ++start) {
    for (size_t length = 0; start + length <= bytes.size(); ++length) {
      std::string_view piece = std::string_view(bytes).substr(start, length);
      uint32_t want = BitwiseCrc32(piece);
      ASSERT_EQ(Crc32(piece), want) << "start " << start << " length " << length;
      size_t cut = length / 3;
      ASSERT_EQ(Crc32(piece.substr(cut), Crc32(piece.substr(0, cut))), want)
          << "start " << start << " length " << length << " cut " << cut;
    }
  }
}

}  // namespace
}  // namespace kovra
