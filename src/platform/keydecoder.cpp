#include "platform/keydecoder.h"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/cp437.h"
#include "platform/keycodes.h"

namespace kovra {

namespace {

constexpr char kEscByte = '\x1b';

KeyTable BuildStandardTable() {
  using namespace keys;
  KeyTable t = {
      // Cursor keys in normal and application mode (xterm, tmux, screen, the Linux console).
      {"\x1b[A", kUp},
      {"\x1b[B", kDown},
      {"\x1b[C", kRight},
      {"\x1b[D", kLeft},
      {"\x1bOA", kUp},
      {"\x1bOB", kDown},
      {"\x1bOC", kRight},
      {"\x1bOD", kLeft},
      {"\x1b[H", kHome},
      {"\x1b[F", kEnd},
      {"\x1bOH", kHome},
      {"\x1bOF", kEnd},
      // The editing keypad: vt220 style (tmux, screen, the Linux console) and rxvt.
      {"\x1b[1~", kHome},
      {"\x1b[2~", kIns},
      {"\x1b[3~", kDel},
      {"\x1b[4~", kEnd},
      {"\x1b[5~", kPgUp},
      {"\x1b[6~", kPgDn},
      {"\x1b[7~", kHome},
      {"\x1b[8~", kEnd},
      // Ctrl with a cursor key: xterm's modifier 5, and rxvt's own forms.
      {"\x1b[1;5D", kCtrlLeft},
      {"\x1b[1;5C", kCtrlRight},
      {"\x1b[1;5F", kCtrlEnd},
      {"\x1b[1;5H", kCtrlHome},
      {"\x1b[1;5A", kCtrlUp},
      {"\x1b[1;5B", kCtrlDown},
      {"\x1b[4;5~", kCtrlEnd},
      {"\x1b[8;5~", kCtrlEnd},
      {"\x1b[1;5~", kCtrlHome},
      {"\x1b[7;5~", kCtrlHome},
      {"\x1b[2;5~", kCtrlIns},
      {"\x1b[3;5~", kCtrlDel},
      {"\x1b[5;5~", kCtrlPgUp},
      {"\x1b[6;5~", kCtrlPgDn},
      {"\x1bOd", kCtrlLeft},
      {"\x1bOc", kCtrlRight},
      {"\x1bOa", kCtrlUp},
      {"\x1bOb", kCtrlDown},
      {"\x1b[8^", kCtrlEnd},
      {"\x1b[7^", kCtrlHome},
      {"\x1b[2^", kCtrlIns},
      {"\x1b[3^", kCtrlDel},
      {"\x1b[5^", kCtrlPgUp},
      {"\x1b[6^", kCtrlPgDn},
      {"\x1b[Z", kShiftTab},
      // Function keys: xterm, vt220 and rxvt, and the Linux console's F1 to F5.
      {"\x1bOP", kF1},
      {"\x1bOQ", kF1 + 0x100},
      {"\x1bOR", kF1 + 0x200},
      {"\x1bOS", kF1 + 0x300},
      {"\x1b[11~", kF1},
      {"\x1b[12~", kF1 + 0x100},
      {"\x1b[13~", kF1 + 0x200},
      {"\x1b[14~", kF1 + 0x300},
      {"\x1b[15~", kF1 + 0x400},
      {"\x1b[17~", kF1 + 0x500},
      {"\x1b[18~", kF1 + 0x600},
      {"\x1b[19~", kF1 + 0x700},
      {"\x1b[20~", kF1 + 0x800},
      {"\x1b[21~", kF10},
      {"\x1b[23~", kF11},
      {"\x1b[24~", kF12},
      {"\x1b[[A", kF1},
      {"\x1b[[B", kF1 + 0x100},
      {"\x1b[[C", kF1 + 0x200},
      {"\x1b[[D", kF1 + 0x300},
      {"\x1b[[E", kF1 + 0x400},
      // The numeric keypad in application mode.
      {"\x1bOM", kEnter},
      {"\x1bOj", '*'},
      {"\x1bOk", '+'},
      {"\x1bOl", ','},
      {"\x1bOm", '-'},
      {"\x1bOn", '.'},
      {"\x1bOo", '/'},
  };
  for (int digit = 0; digit <= 9; ++digit) {
    t.emplace(std::string("\x1bO") + static_cast<char>('p' + digit), '0' + digit);
  }
  return t;
}

// Length of the escape sequence at the start of `s` (s[0] is Esc), or nullopt while it may still
// go on. A byte that cannot belong to a sequence ends it early, so the sequence is dropped and
// the byte is read again on its own.
std::optional<size_t> EscapeLength(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  const char kind = s[1];
  if (kind == kEscByte) return 1;            // a lone Esc, then the next key
  if (kind != '[' && kind != 'O') return 2;  // Alt with a key
  size_t i = 2;
  if (kind == '[' && s.size() > 2 && s[2] == '[') {
    return s.size() >= 4 ? std::optional<size_t>(4) : std::nullopt;  // the Linux console's F1-F5
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7E) return i + 1;
    if (c < 0x20 || c > 0x3F) return i;
  }
  return std::nullopt;
}

size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The code page 437 byte 128-255 that shows `cp`; the glyphs of 1-31 and 127 are not keys.
std::optional<int> Cp437Byte(char32_t cp) {
  static const auto table = [] {
    std::array<std::pair<char32_t, int>, 128> t{};
    for (int c = 128; c < 256; ++c)
      t[static_cast<size_t>(c - 128)] = {Cp437Glyph(static_cast<unsigned char>(c)), c};
    std::sort(t.begin(), t.end());
    return t;
  }();
  auto it = std::lower_bound(table.begin(), table.end(), std::make_pair(cp, 0));
  if (it == table.end() || it->first != cp) return std::nullopt;
  return it->second;
}

struct Step {
  std::optional<size_t> length;  // nullopt: unfinished
  std::optional<int> code;       // nullopt: dropped
};

Step Utf8Step(std::string_view s) {
  const size_t n = Utf8Length(static_cast<unsigned char>(s[0]));
  if (n == 0) return {1, std::nullopt};
  char32_t cp = static_cast<unsigned char>(s[0]) & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if (i >= s.size()) return {std::nullopt, std::nullopt};
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) return {1, std::nullopt};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {n, Cp437Byte(cp)};
}

Step NextStep(std::string_view s, const KeyTable& table) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == 0x1B) {
    auto length = EscapeLength(s);
    if (!length) return {};
    if (*length == 1) return {1, keys::kEsc};
    auto it = table.find(s.substr(0, *length));
    return {length, it == table.end() ? std::nullopt : std::optional<int>(it->second)};
  }
  if (b == 0x7F) return {1, keys::kBackspace};
  if (b == 0) return {1, keys::kCtrlAt};
  if (b < 0x80) return {1, b};
  return Utf8Step(s);
}

}  // namespace

const KeyTable& StandardKeySequences() {
  static const KeyTable table = BuildStandardTable();
  return table;
}

bool AddKeySequence(KeyTable& table, std::string_view bytes, int keyCode) {
  if (bytes.size() < 2 || bytes[0] != kEscByte) return false;
  auto length = EscapeLength(bytes);
  if (!length || *length != bytes.size()) return false;
  return table.emplace(std::string(bytes), keyCode).second;
}

KeyDecoding DecodeKeys(std::string_view bytes, const KeyTable& table, bool final) {
  KeyDecoding out;
  while (out.consumed < bytes.size()) {
    std::string_view rest = bytes.substr(out.consumed);
    Step step = NextStep(rest, table);
    if (!step.length) {
      if (!final) break;
      if (rest.size() == 1 && rest[0] == kEscByte) out.keys.push_back({out.consumed, keys::kEsc});
      out.consumed = bytes.size();
      break;
    }
    if (step.code) out.keys.push_back({out.consumed, *step.code});
    out.consumed += *step.length;
  }
  return out;
}

std::vector<int> KeyDecoder::Feed(std::string_view bytes) {
  pending_ += bytes;
  return Take(DecodeKeys(pending_, table_, false));
}

std::vector<int> KeyDecoder::Expire() {
  return Take(DecodeKeys(pending_, table_, true));
}

std::vector<int> KeyDecoder::Take(const KeyDecoding& decoding) {
  std::vector<int> codes;
  for (const DecodedKey& key : decoding.keys) {
    if (key.offset >= discard_) codes.push_back(key.code);
  }
  pending_.erase(0, decoding.consumed);
  discard_ = discard_ > decoding.consumed ? discard_ - decoding.consumed : 0;
  return codes;
}

}  // namespace kovra
