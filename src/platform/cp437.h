#pragma once

#include <string>
#include <string_view>

namespace kovra {

// Code page 437 bytes as UTF-8. Codes 0-31 and 127 become their PC glyphs, so no control byte
// from a list ever reaches a terminal.
std::string Cp437ToUtf8(std::string_view bytes);
// The same, appended to `out`.
void AppendCp437AsUtf8(std::string& out, std::string_view bytes);

// The Unicode code point that shows code page 437 byte `c` on a PC screen.
char32_t Cp437Glyph(unsigned char c);

}  // namespace kovra
