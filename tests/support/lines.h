#pragma once

#include <string>
#include <vector>

namespace kovra::testing {

// The lines as a DOS text file: each followed by CR LF.
inline std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

}  // namespace kovra::testing
