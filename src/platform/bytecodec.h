#pragma once

// Little-endian fields, as the archive formats and Kovra's own files store their numbers, a
// reader of fields that never reads past its bytes, and the one framing of Kovra's journals.

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kovra {

inline uint64_t LoadLe(const char* at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(at[i])} << (8 * i);
  return v;
}

inline void StoreLe(char* at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void StoreLe32(char* at, uint32_t v) {
  StoreLe(at, v, 4);
}

// The hash cache reads and writes millions of these words: on a little-endian machine each is
// one plain copy.
inline uint64_t LoadLe64(const char* at) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
  } else {
    return LoadLe(at, 8);
  }
}
inline void StoreLe64(char* at, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &v, sizeof v);
  } else {
    StoreLe(at, v, 8);
  }
}

// The field at `at` of `b`, which must hold it (checked where assertions are on, as in the fuzz
// builds: a view may end inside a larger buffer, where the address sanitizer sees nothing).
inline const char* FieldAt(std::string_view b, size_t at, [[maybe_unused]] size_t n) {
  assert(at <= b.size() && b.size() - at >= n);
  return b.data() + at;
}
inline uint16_t Le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(LoadLe(FieldAt(b, at, 2), 2));
}
inline uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(LoadLe(FieldAt(b, at, 4), 4));
}
inline uint64_t Le64(std::string_view b, size_t at) {
  return LoadLe64(FieldAt(b, at, 8));
}

inline void PutLe(std::string& out, uint64_t v, size_t n) {
  char bytes[8];
  StoreLe64(bytes, v);  // one append: the journals write several of these per entry
  out.append(bytes, n);
}
inline void PutLe16(std::string& out, uint16_t v) {
  PutLe(out, v, 2);
}
inline void PutLe32(std::string& out, uint32_t v) {
  PutLe(out, v, 4);
}
inline void PutLe64(std::string& out, uint64_t v) {
  PutLe(out, v, 8);
}
// A string behind its length as 32 bits, as FieldReader::String reads it.
inline void PutString(std::string& out, std::string_view s) {
  PutLe32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Reads the little-endian fields of a record in order. A read past the end yields zero or
// nothing and leaves the reader failed for good, so that a run of reads is checked once at the
// end: a short or damaged record never reads outside its bytes.
class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}
  uint8_t U8() { return static_cast<uint8_t>(Number(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Number(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Number(4)); }
  uint64_t U64() { return Number(8); }
  // The next `n` bytes, as a view into the record.
  std::string_view Bytes(uint64_t n) {
    if (!ok_ || n > bytes_.size() - pos_) {
      ok_ = false;
      return {};
    }
    std::string_view s = bytes_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
  }
  // A string behind its length as 32 bits.
  std::string String() { return std::string(Bytes(U32())); }

  bool ok() const { return ok_; }
  // Every field read and nothing left over.
  bool Complete() const { return ok_ && pos_ == bytes_.size(); }

 private:
  uint64_t Number(size_t n) {
    std::string_view b = Bytes(n);
    return b.empty() ? 0 : LoadLe(b.data(), n);
  }

  std::string_view bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// A journal is a sequence of records: "KJ", a type byte, the payload's length as 32 bits, the
// payload, and the CRC-32 of type, length and payload. A record torn by a cut or changed on the
// disk fails its check, and the reader stops before it.
constexpr std::string_view kRecordMagic = "KJ";
constexpr size_t kRecordHead = 2 + 1 + 4;
constexpr size_t kRecordOverhead = kRecordHead + 4;

// Appends a record of `type` to `out`, its payload whatever is appended between the two calls:
// a large payload is framed where it is written rather than copied. Payloads stay far below
// 4 GiB (every journal is bounded long before).
size_t BeginRecord(std::string& out, char type);
void EndRecord(std::string& out, size_t begun);
// One whole record.
std::string FrameRecord(char type, std::string_view payload);

struct FramedRecord {
  char type = 0;
  std::string_view payload;
};
// The record at `pos` of `all`, and `pos` moved past it; false at the end or at a record that is
// torn, damaged or not one.
bool NextRecord(std::string_view all, size_t& pos, FramedRecord& record);

}  // namespace kovra
