// A small program on the real terminal for the screen tests in tmux: two windows, every code
// page 437 glyph and one field to edit. What the edit returned, and every key code the editor
// read, go to the file named on the command line.
//
//   kovra_screen_demo RESULT_FILE [--clear] [--no-stop-signals]

#include <clocale>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/keysource.h"
#include "platform/stopsignal.h"
#include "platform/terminal.h"
#include "platform/ticks.h"
#include "ui/cellbuffer.h"
#include "ui/sinput.h"
#include "ui/window.h"

namespace {

using namespace kovra;

// Shows on row 25 how many keys the editor has asked for, so that a test can send a key once the
// editor waits for it (keys typed before the field opens are dropped).
class CountingKeys : public KeySource {
 public:
  CountingKeys(KeySource& inner, Screen& screen) : inner_(inner), screen_(screen) {}
  std::optional<int> PollKey() override { return inner_.PollKey(); }
  void FlushKeys() override { inner_.FlushKeys(); }
  int WaitKey() override {
    screen_.PutText("waiting for key " + LastDigits(++waits_, 3), 25, 1, 0x07);
    int key = inner_.WaitKey();
    codes.push_back(key);
    return key;
  }
  std::vector<int> codes;

 private:
  KeySource& inner_;
  Screen& screen_;
  int waits_ = 0;
};

void DrawScreen(CellBuffer& screen, ScreenServices& io) {
  DrawWindow(2, 2, 10, 34, 2, 9, 2, 15, "Destination File Area", io);
  DrawWindow(23, 2, 23, 79, 4, 15, 3, 15, "Kovra", io);
  for (int code = 0; code < 256; ++code) {
    screen.PutText(std::string(1, static_cast<char>(code)), 13 + code / 64, 1 + code % 64, 0x07);
  }
  screen.PutText("Type here:", 23, 3, kStatusAttr);
}

void WriteResult(const char* path, const std::string& text, int length, int exitKey,
                 const std::vector<int>& codes) {
  std::ofstream out(path, std::ios::binary);
  out << "text=[" << text << "]\nlength=" << length << "\nexit=" << exitKey << "\nkeys=";
  for (size_t i = 0; i < codes.size(); ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", codes[i]);
    out << (i == 0 ? "" : " ") << hex;
  }
  out << "\nstopped=" << (StopSignalled() ? 1 : 0) << "\n";
}

bool HasFlag(int argc, char** argv, const char* flag) {
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kovra_screen_demo RESULT_FILE [--clear] [--no-stop-signals]\n");
    return 2;
  }
  std::setlocale(LC_ALL, "");
  if (!HasFlag(argc, argv, "--no-stop-signals")) InstallStopSignals();
  CellBuffer screen;
  TerminalOpening opening = OpenTerminal(screen, TerminalSetupFromEnv(ProcessEnv));
  if (!opening.terminal) {
    std::fprintf(stderr, "kovra_screen_demo: %s\n", opening.whyNot.c_str());
    return 2;
  }
  Terminal& terminal = *opening.terminal;
  CountingKeys keys(terminal.Keys(), screen);
  auto ticks = MakeMonotonicTicks();
  ScreenServices io{screen, keys, terminal, *ticks, terminal};
  DrawScreen(screen, io);

  std::string text(20, ' ');
  int length = 0;
  int exitKey = 0;
  terminal.SetCursorPosition(23, 14);
  SInput(text, length, 255, kInputAttr, exitKey, io);
  WriteResult(argv[1], text, length, exitKey, keys.codes);
  const bool clear = HasFlag(argc, argv, "--clear") || StopSignalled();
  terminal.Close(clear ? TerminalClose::kClear : TerminalClose::kKeepScreen);
  return 0;
}
