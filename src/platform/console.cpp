#include "platform/console.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/cp437.h"

namespace kovra {

namespace {

// ANSI colour numbers of the eight basic PC colours.
constexpr int kAnsiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// A console line that cannot be written (a reader that has gone, as in kovra /BATCH | head, or a
// full disk) is dropped: the sort goes on and kovra.log keeps every line.
void Send(std::FILE* stream, std::string_view bytes, bool flush) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  if (flush) std::fflush(stream);
  if (std::ferror(stream) != 0) std::clearerr(stream);
}

// Printable ASCII is the same bytes in code page 437 and in UTF-8.
bool IsPrintableAscii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) - 32u < 95u; });
}

std::string Sgr(int foreground, int background) {
  int fg = foreground & 15;
  int bg = background & 7;
  int fgCode = (fg >= 8 ? 90 : 30) + kAnsiOfPc[fg & 7];
  return "\x1b[0;" + std::to_string(fgCode) + ";" + std::to_string(40 + kAnsiOfPc[bg]) + "m";
}

class RealConsole : public Console {
 public:
  static constexpr size_t kHeldBytes = 64 * 1024;

  RealConsole()
      : terminal_(::isatty(STDOUT_FILENO) == 1),
        colour_(terminal_ && std::getenv("NO_COLOR") == nullptr) {
    // A file or pipe takes the lines in large writes, not one per line: nobody watches it line by
    // line, and the run writes them out whenever it waits, ends or writes to standard error.
    if (!terminal_) std::setvbuf(stdout, nullptr, _IOFBF, kHeldBytes);
  }

  void SetColour(int foreground, int background) override {
    foreground_ = foreground;
    background_ = background;
  }

  void PrintLine(std::string_view cp437) override {
    // Most lines of a batch run into a file or pipe: they go into its buffer as they are.
    if (!colour_ && !terminal_ && IsPrintableAscii(cp437)) {
      std::fwrite(cp437.data(), 1, cp437.size(), stdout);
      Send(stdout, "\n", false);
      return;
    }
    line_.clear();
    if (colour_) line_ = Sgr(foreground_, background_);
    AppendCp437AsUtf8(line_, cp437);
    if (colour_) line_ += "\x1b[0m";
    line_ += '\n';
    Send(stdout, line_, terminal_);
  }

  void PlainLine(std::string_view cp437) override {
    // Plain text comes in runs (a plan's reasons, the usage): it goes out with the next decision
    // line, or when the program ends.
    if (IsPrintableAscii(cp437)) {
      std::fwrite(cp437.data(), 1, cp437.size(), stdout);
      Send(stdout, "\n", false);
      return;
    }
    line_.clear();
    AppendCp437AsUtf8(line_, cp437);
    line_ += '\n';
    Send(stdout, line_, false);
  }

  void DataLine(std::string_view utf8) override {
    line_.assign(utf8);
    line_ += '\n';
    Send(stdout, line_, false);
  }

  void ClearScreen() override {
    if (!terminal_) return;
    Send(stdout, "\x1b[H\x1b[2J", true);
  }

  bool WaitForEnter() override {
    Send(stdout, "", true);
    for (;;) {
      int c = std::getchar();
      if (c == EOF) return false;
      if (c == '\n') return true;
    }
  }

  void Flush() override { Send(stdout, "", true); }

  void ErrorLine(std::string_view text) override {
    Send(stdout, "", true);
    std::string line(text);
    line += '\n';
    Send(stderr, line, true);
  }

 private:
  bool terminal_;
  bool colour_;
  int foreground_ = kGreen;
  int background_ = kBlack;
  std::string line_;  // the line being written, its room kept for the next one
};

}  // namespace

std::unique_ptr<Console> MakeRealConsole() {
  return std::make_unique<RealConsole>();
}

}  // namespace kovra
