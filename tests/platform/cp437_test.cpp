#include "platform/cp437.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra {
namespace {

// What each of the 256 codes looks like on a PC screen, 32 codes a line. Code 0 shows as a
// blank; 255 is the no-break space.
const char* const kGlyphLines[8] = {
    " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼",  " !\"#$%&'()*+,-./0123456789:;<=>?",
    "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_", "`abcdefghijklmnopqrstuvwxyz{|}~⌂",
    "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒ",  "áíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐",
    "└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀",  "αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0",
};

// The glyphs of the table above, one UTF-8 string each.
std::vector<std::string> Glyphs() {
  std::vector<std::string> glyphs;
  for (const char* line : kGlyphLines) {
    for (const char* p = line; *p != '\0';) {
      const auto lead = static_cast<unsigned char>(*p);
      const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      glyphs.emplace_back(p, n);
      p += n;
    }
  }
  return glyphs;
}

char32_t CodePoint(const std::string& utf8) {
  const auto lead = static_cast<unsigned char>(utf8[0]);
  if (utf8.size() == 1) return lead;
  char32_t cp = lead & (0x7F >> utf8.size());
  for (size_t i = 1; i < utf8.size(); ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
  return cp;
}

TEST(Cp437Test, EveryCodeShowsItsPcGlyph) {
  const std::vector<std::string> glyphs = Glyphs();
  ASSERT_EQ(glyphs.size(), 256u);
  std::string all;
  for (int code = 0; code < 256; ++code) {
    const auto c = static_cast<unsigned char>(code);
    EXPECT_EQ(Cp437ToUtf8(std::string(1, static_cast<char>(c))), glyphs[c]) << "code " << code;
    EXPECT_EQ(Cp437Glyph(c), CodePoint(glyphs[c])) << "code " << code;
    all += static_cast<char>(c);
  }
  std::string joined;
  for (const std::string& glyph : glyphs) joined += glyph;
  EXPECT_EQ(Cp437ToUtf8(all), joined);
}

}  // namespace
}  // namespace kovra
