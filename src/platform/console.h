#pragma once

#include <memory>
#include <string_view>

#include "platform/colours.h"

namespace kovra {

// The line console of a batch run (standard output) and the error stream.
class Console {
 public:
  virtual ~Console() = default;
  virtual void SetColour(int foreground, int background) = 0;
  // One line of code page 437 text in the current colour.
  virtual void PrintLine(std::string_view cp437) = 0;
  // One line of code page 437 text without any colour.
  virtual void PlainLine(std::string_view cp437) = 0;
  // One line of UTF-8 for programs to read, as it is: no colour, no conversion.
  virtual void DataLine(std::string_view utf8) = 0;
  virtual void ClearScreen() = 0;
  // Waits until a line has been typed and Enter pressed; false when input has ended.
  virtual bool WaitForEnter() = 0;
  // One line of plain text on standard error.
  virtual void ErrorLine(std::string_view text) = 0;
  // Writes out the lines held back (standard output is not a terminal).
  virtual void Flush() {}
};

// Colours only when standard output is a terminal and NO_COLOR is not set.
std::unique_ptr<Console> MakeRealConsole();

}  // namespace kovra
