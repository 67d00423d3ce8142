#include "archive/archive_lzh.h"

#include <array>
#include <vector>

namespace kovra::archive_internal {

namespace {

constexpr unsigned kMaxCodeLength = 16;
constexpr unsigned kLiteralCodes = 510;  // 256 bytes and the match lengths 3 to 256
constexpr unsigned kLiteralCountBits = 9;
constexpr unsigned kLengthCodes = 19;  // the code of the literal codes' lengths
constexpr unsigned kLengthCountBits = 5;
constexpr unsigned kMinMatch = 3;
// Bytes of zeros that a reader may take past the end of the stream, as the packers' own readers
// do; a stream that needs more is cut short.
constexpr size_t kSlack = 4;

struct Failure {
  const char* why;
};

class Bits {
 public:
  explicit Bits(std::string_view data) : data_(data) {}

  unsigned Bit() {
    size_t byte = pos_ >> 3;
    if (byte >= data_.size() + kSlack) throw Failure{"the packed data ended early"};
    unsigned b = byte < data_.size() ? static_cast<uint8_t>(data_[byte]) : 0;
    unsigned bit = (b >> (7 - (pos_ & 7))) & 1;
    ++pos_;
    return bit;
  }
  unsigned Take(unsigned n) {
    unsigned v = 0;
    while (n-- > 0) v = (v << 1) | Bit();
    return v;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A canonical prefix code (shorter codes first, and within a length the lower symbols first), or
// one symbol that takes no bits.
class Code {
 public:
  static Code Constant(unsigned symbol) {
    Code c;
    c.constant_ = true;
    c.symbols_.push_back(static_cast<uint16_t>(symbol));
    return c;
  }

  // From the code length of every symbol (0: not used); the lengths must fill the code exactly.
  static Code FromLengths(const std::vector<uint8_t>& lengths) {
    Code c;
    for (uint8_t l : lengths) ++c.counts_[l];
    c.counts_[0] = 0;
    long left = 1;
    for (unsigned l = 1; l <= kMaxCodeLength; ++l) {
      left = (left << 1) - c.counts_[l];
      if (left < 0) throw Failure{"a code table is over-full"};
    }
    if (left != 0) throw Failure{"a code table is incomplete"};
    for (unsigned l = 1; l <= kMaxCodeLength; ++l)
      for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] == l) c.symbols_.push_back(static_cast<uint16_t>(s));
    return c;
  }

  unsigned Decode(Bits& bits) const {
    if (constant_) return symbols_[0];
    unsigned code = 0, first = 0, index = 0;
    for (unsigned l = 1; l <= kMaxCodeLength; ++l) {
      code |= bits.Bit();
      if (code - first < counts_[l]) return symbols_[index + code - first];
      index += counts_[l];
      first = (first + counts_[l]) << 1;
      code <<= 1;
    }
    throw Failure{"a code is not in its table"};
  }

 private:
  bool constant_ = false;
  std::array<unsigned, kMaxCodeLength + 1> counts_{};
  std::vector<uint16_t> symbols_;
};

// The lengths of the length code or of the position code; after `zerosAfter` lengths, a count
// of 2 bits says how many zero lengths follow.
Code ReadShortLengths(Bits& bits, unsigned symbols, unsigned countBits, unsigned zerosAfter) {
  unsigned n = bits.Take(countBits);
  if (n == 0) {
    unsigned only = bits.Take(countBits);
    if (only >= symbols) throw Failure{"a one-symbol code names no symbol"};
    return Code::Constant(only);
  }
  if (n > symbols) throw Failure{"a code table counts too many symbols"};
  std::vector<uint8_t> lengths(symbols, 0);
  for (unsigned i = 0; i < n;) {
    unsigned length = bits.Take(3);
    if (length == 7)
      while (bits.Bit() == 1)
        if (++length > kMaxCodeLength) throw Failure{"a code is too long"};
    lengths[i++] = static_cast<uint8_t>(length);
    if (i == zerosAfter) {
      i += bits.Take(2);
      if (i > symbols) throw Failure{"a run of zero lengths runs past the table"};
    }
  }
  return Code::FromLengths(lengths);
}

Code ReadLiteralLengths(Bits& bits, const Code& lengthCode) {
  unsigned n = bits.Take(kLiteralCountBits);
  if (n == 0) {
    unsigned only = bits.Take(kLiteralCountBits);
    if (only >= kLiteralCodes) throw Failure{"a one-symbol code names no symbol"};
    return Code::Constant(only);
  }
  if (n > kLiteralCodes) throw Failure{"a code table counts too many symbols"};
  std::vector<uint8_t> lengths(kLiteralCodes, 0);
  for (unsigned i = 0; i < n;) {
    unsigned c = lengthCode.Decode(bits);
    if (c > 2) {
      lengths[i++] = static_cast<uint8_t>(c - 2);
      continue;
    }
    unsigned zeros = c == 0 ? 1 : c == 1 ? bits.Take(4) + 3 : bits.Take(kLiteralCountBits) + 20;
    if (zeros > kLiteralCodes - i) throw Failure{"a run of zero lengths runs past the table"};
    i += zeros;
  }
  return Code::FromLengths(lengths);
}

}  // namespace

bool LzhUnpack(std::string_view packed, uint64_t original, unsigned positionCodes,
               unsigned positionBits, std::string& out, std::string& whyNot) {
  out.clear();
  try {
    Bits bits(packed);
    out.reserve(static_cast<size_t>(original));
    unsigned blockLeft = 0;
    Code literals = Code::Constant(0), positions = Code::Constant(0);
    while (out.size() < original) {
      if (blockLeft == 0) {
        blockLeft = bits.Take(16);
        if (blockLeft == 0) throw Failure{"a block of no codes"};
        Code lengthCode = ReadShortLengths(bits, kLengthCodes, kLengthCountBits, 3);
        literals = ReadLiteralLengths(bits, lengthCode);
        positions = ReadShortLengths(bits, positionCodes, positionBits, 0);
      }
      --blockLeft;
      unsigned c = literals.Decode(bits);
      if (c < 256) {
        out.push_back(static_cast<char>(c));
        continue;
      }
      size_t length = c - 256 + kMinMatch;
      unsigned p = positions.Decode(bits);
      size_t distance = (p == 0 ? 0 : (size_t{1} << (p - 1)) + bits.Take(p - 1)) + 1;
      if (distance > out.size()) throw Failure{"a match reaches before the start"};
      for (size_t k = 0; k < length && out.size() < original; ++k)
        out.push_back(out[out.size() - distance]);
    }
    return true;
  } catch (const Failure& f) {
    whyNot = f.why;
    return false;
  }
}

}  // namespace kovra::archive_internal
