#pragma once

#include <string>
#include <string_view>

namespace kovra {

// The 80 x 25 text screen as the run writes to it: a text at a row and column in one attribute.
// Rows and columns count from 1.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual void PutText(std::string_view text, int row, int column, int attribute) = 0;
};

// The attribute byte of a PC text cell; a foreground of 16-31 blinks.
constexpr int MakeAttr(int foreground, int background) {
  return (background & 15) * 16 + (foreground & 15) + (foreground & 16) * 8;
}

// A counter as the panes show it: the last `width` digits, with leading zeros.
inline std::string LastDigits(int value, size_t width) {
  std::string text = std::string(width, '0') + std::to_string(value);
  return text.substr(text.size() - width);
}

constexpr int kStatusAttr = MakeAttr(0, 3);
constexpr int kInputAttr = MakeAttr(15, 3);
constexpr int kAreaNumberAttr = MakeAttr(0, 2);
constexpr int kAreaPathAttr = MakeAttr(15, 2);
constexpr int kSourcePathAttr = MakeAttr(0, 5);
constexpr int kSourceMarkAttr = MakeAttr(15, 5);
constexpr int kFileInfoAttr = MakeAttr(15, 1);
constexpr int kDescriptionAttr = MakeAttr(15, 4);

}  // namespace kovra
