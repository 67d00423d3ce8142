// The little-endian fields, the bounded field reader and the journals' record framing.
#include "platform/bytecodec.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crc.h"

namespace kovra {
namespace {

// Fields written by the codec have the bytes the formats define, least significant first, and
// read back from any offset, aligned or not.
TEST(ByteCodecTest, FieldsAreLeastSignificantByteFirst) {
  std::string out = "x";  // the fields after it are not aligned
  PutLe16(out, 0x0201);
  PutLe32(out, 0x06050403u);
  PutLe64(out, 0x0E0D0C0B0A090807u);
  EXPECT_EQ(out, std::string("x\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E"));
  EXPECT_EQ(Le16(out, 1), 0x0201u);
  EXPECT_EQ(Le32(out, 3), 0x06050403u);
  EXPECT_EQ(Le64(out, 7), 0x0E0D0C0B0A090807u);
  char word[8];
  StoreLe64(word, 0x8877665544332211u);
  EXPECT_EQ(std::string(word, 8), "\x11\x22\x33\x44\x55\x66\x77\x88");
  EXPECT_EQ(LoadLe64(word), 0x8877665544332211u);
  // The top bit of each byte is a byte's, not a sign.
  for (uint64_t v : {uint64_t{0}, uint64_t{0x80}, uint64_t{0xFF}, ~uint64_t{0},
                     uint64_t{0x8000000000000000u}, uint64_t{0x80FF7F0180FF7F01u}}) {
    std::string b;
    PutLe64(b, v);
    PutLe32(b, static_cast<uint32_t>(v));
    PutLe16(b, static_cast<uint16_t>(v));
    EXPECT_EQ(Le64(b, 0), v);
    EXPECT_EQ(Le32(b, 8), static_cast<uint32_t>(v));
    EXPECT_EQ(Le16(b, 12), static_cast<uint16_t>(v));
  }
}

TEST(FieldReaderTest, ReadsInOrderAndCompleteOnlyAtTheEnd) {
  std::string bytes;
  bytes += '\x7F';
  PutLe16(bytes, 0xBEEF);
  PutLe32(bytes, 0xDEADBEEFu);
  PutLe64(bytes, 42);
  PutString(bytes, "name");
  PutString(bytes, "");
  FieldReader f(bytes);
  EXPECT_EQ(f.U8(), 0x7Fu);
  EXPECT_EQ(f.U16(), 0xBEEFu);
  EXPECT_EQ(f.U32(), 0xDEADBEEFu);
  EXPECT_EQ(f.U64(), 42u);
  EXPECT_EQ(f.String(), "name");
  EXPECT_FALSE(f.Complete());
  EXPECT_EQ(f.String(), "");
  EXPECT_TRUE(f.Complete());
  // A read past the end fails the reader for good.
  EXPECT_EQ(f.U8(), 0u);
  EXPECT_FALSE(f.ok());
  EXPECT_FALSE(f.Complete());
}

// A field longer than what is left, a length beyond the bytes (up to the largest a field can
// state), and reads after a failure: nothing is read outside the bytes, and the reader stays
// failed even where a later, smaller field would fit.
TEST(FieldReaderTest, NeverReadsPastItsBytes) {
  struct Case {
    const char* label;
    std::string bytes;
  };
  std::string longLength;
  PutLe32(longLength, 5);
  longLength += "abcd";
  std::string hugeLength;
  PutLe32(hugeLength, 0xFFFFFFFFu);
  hugeLength += "abcd";
  const std::vector<Case> cases = {
      {"empty", ""},
      {"a length cut short", std::string("\x01\x00\x00", 3)},
      {"a string one byte short", longLength},
      {"a string of the largest length", hugeLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FieldReader f(c.bytes);
    EXPECT_EQ(f.String(), "");
    EXPECT_FALSE(f.ok());
    EXPECT_EQ(f.U8(), 0u);
    EXPECT_TRUE(f.Bytes(0).empty());
    EXPECT_FALSE(f.ok());
  }
  FieldReader f("abc");
  EXPECT_EQ(f.U32(), 0u);
  EXPECT_EQ(f.U16(), 0u);  // would fit, but the record is already known to be short
  EXPECT_FALSE(f.ok());
  FieldReader g("abc");
  EXPECT_TRUE(g.Bytes(~uint64_t{0}).empty());
  EXPECT_FALSE(g.ok());
}

// The framing as the journals have always written it: magic, type, length, payload, and the
// CRC-32 of type, length and payload.
TEST(RecordFramingTest, RecordsHaveTheJournalsLayout) {
  const std::string record = FrameRecord('E', "abc");
  std::string want = std::string("KJE") + std::string("\x03\x00\x00\x00", 4) + "abc";
  PutLe32(want, Crc32(std::string_view(want).substr(2)));
  EXPECT_EQ(record, want);
  // Framed in place, after what is already there, gives the same bytes.
  std::string out = "before";
  size_t begun = BeginRecord(out, 'E');
  out += "abc";
  EndRecord(out, begun);
  EXPECT_EQ(out, "before" + want);
}

TEST(RecordFramingTest, ReadsEachWholeRecordAndStopsAtTheFirstBadOne) {
  const std::string all =
      FrameRecord('H', "head") + FrameRecord('E', "") + FrameRecord('M', std::string(300, '\xFF'));
  size_t pos = 0;
  FramedRecord r;
  ASSERT_TRUE(NextRecord(all, pos, r));
  EXPECT_EQ(r.type, 'H');
  EXPECT_EQ(r.payload, "head");
  ASSERT_TRUE(NextRecord(all, pos, r));
  EXPECT_EQ(r.type, 'E');
  EXPECT_EQ(r.payload, "");
  ASSERT_TRUE(NextRecord(all, pos, r));
  EXPECT_EQ(r.payload, std::string(300, '\xFF'));
  EXPECT_EQ(pos, all.size());
  EXPECT_FALSE(NextRecord(all, pos, r));
  EXPECT_EQ(pos, all.size());
  size_t past = all.size() + 1;
  EXPECT_FALSE(NextRecord(all, past, r));
}

// A record cut at any length or with any byte changed is not read, and the position stays
// before it, where the journal's whole records end.
TEST(RecordFramingTest, ATornOrChangedRecordIsNotRead) {
  const std::string first = FrameRecord('H', "head");
  const std::string second = FrameRecord('E', "payload of the second");
  const std::string all = first + second;
  FramedRecord r;
  for (size_t n = first.size(); n < all.size(); ++n) {
    size_t pos = 0;
    ASSERT_TRUE(NextRecord(std::string_view(all).substr(0, n), pos, r));
    EXPECT_FALSE(NextRecord(std::string_view(all).substr(0, n), pos, r)) << n;
    EXPECT_EQ(pos, first.size()) << n;
  }
  for (size_t i = first.size(); i < all.size(); ++i) {
    for (char flip : {'\x01', '\x80'}) {
      std::string changed = all;
      changed[i] = static_cast<char>(changed[i] ^ flip);
      size_t pos = first.size();
      EXPECT_FALSE(NextRecord(changed, pos, r)) << i;
      EXPECT_EQ(pos, first.size()) << i;
    }
  }
  // A length beyond the bytes, up to the largest, with a check that would match it.
  for (uint32_t length : {uint32_t{22}, uint32_t{1} << 31, ~uint32_t{0}}) {
    std::string crafted = "KJE";
    PutLe32(crafted, length);
    crafted += "payload of the second";
    PutLe32(crafted, Crc32(std::string_view(crafted).substr(2)));
    size_t pos = 0;
    EXPECT_FALSE(NextRecord(crafted, pos, r)) << length;
  }
}

}  // namespace
}  // namespace kovra
