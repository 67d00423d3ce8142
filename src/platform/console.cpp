#include "platform/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/cp437.h"

namespace kovra {

namespace {

// ANSI colour numbers of the eight basic PC colours.
constexpr int kAnsiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string Sgr(int foreground, int background) {
  int fg = foreground & 15;
  int bg = background & 7;
  int fgCode = (fg >= 8 ? 90 : 30) + kAnsiOfPc[fg & 7];
  return "\x1b[0;" + std::to_string(fgCode) + ";" + std::to_string(40 + kAnsiOfPc[bg]) + "m";
}

class RealConsole : public Console {
 public:
  RealConsole()
      : terminal_(::isatty(STDOUT_FILENO) == 1),
        colour_(terminal_ && std::getenv("NO_COLOR") == nullptr) {}

  void SetColour(int foreground, int background) override {
    foreground_ = foreground;
    background_ = background;
  }

  void PrintLine(std::string_view cp437) override {
    std::string line;
    if (colour_) line = Sgr(foreground_, background_);
    line += Cp437ToUtf8(cp437);
    if (colour_) line += "\x1b[0m";
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  void PlainLine(std::string_view cp437) override {
    std::string line = Cp437ToUtf8(cp437);
    line += '\n';
    // Plain text comes in runs (a plan's reasons, the usage): it goes out with the next decision
    // line, or when the program ends.
    std::fwrite(line.data(), 1, line.size(), stdout);
  }

  void ClearScreen() override {
    if (!terminal_) return;
    std::fputs("\x1b[H\x1b[2J", stdout);
    std::fflush(stdout);
  }

  bool WaitForEnter() override {
    std::fflush(stdout);
    for (;;) {
      int c = std::getchar();
      if (c == EOF) return false;
      if (c == '\n') return true;
    }
  }

  void ErrorLine(std::string_view text) override {
    std::fflush(stdout);
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  bool terminal_;
  bool colour_;
  int foreground_ = kGreen;
  int background_ = kBlack;
};

}  // namespace

std::unique_ptr<Console> MakeRealConsole() {
  return std::make_unique<RealConsole>();
}

}  // namespace kovra
