// The screen on a real terminal: the demo program in a private tmux server, driven key by key.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "support/tempdir.h"
#include "support/tmuxrun.h"

namespace kovra {
namespace {

std::string Padded(int n) {
  std::string digits = "00" + std::to_string(n);
  return digits.substr(digits.size() - 3);
}

// Where the demo writes what the edit returned; made before the pane that runs the demo.
struct DemoResult {
  testing::TempDir result;
};

// The demo in an 80 x 25 pane of a tmux server of its own.
class DemoPane : private DemoResult, public testing::TmuxPane {
 public:
  DemoPane(const std::string& term, const std::vector<std::string>& flags)
      : TmuxPane(Command(term, flags, result.path()), 80, 25) {}

  // The screen, with SGR sequences for the colours when `colours`, and the lines scrolled off
  // it when `history`.
  std::vector<std::string> Screen(bool colours = false, bool history = false) const {
    std::vector<std::string> flags;
    if (colours) flags.push_back("-e");
    if (history) flags.insert(flags.end(), {"-S", "-60"});
    return Capture(flags);
  }
  bool WaitForText(const std::string& text) const {
    return WaitUntil([&] {
      for (const std::string& line : Screen()) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  bool WaitForKeyWait(int n) const { return WaitForText("waiting for key " + Padded(n)); }
  std::map<std::string, std::string> Result() const {
    std::map<std::string, std::string> values;
    std::ifstream in(result.path() + "/result");
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }

 private:
  static std::string Command(const std::string& term, const std::vector<std::string>& flags,
                             const std::string& resultDir) {
    std::string command = "exec env TERM=" + term + " LANG=C.UTF-8 " + KOVRA_SCREEN_DEMO + " " +
                          resultDir + "/result";
    for (const std::string& flag : flags) command += " " + flag;
    return command;
  }
};

struct ShownCell {
  std::string glyph;
  int attribute;  // the PC attribute that the terminal's colours stand for
};

using ShownLine = std::vector<ShownCell>;

// Reads `capture-pane -e` back into cells. Its colours carry on from one line to the next;
// 8-colour terminals show bright foregrounds as bold, 16-colour ones as colours 8-15.
std::vector<ShownLine> ShownScreen(const std::vector<std::string>& lines) {
  static const int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  int fg = 7, bg = 0;
  bool bold = false, blink = false;
  auto apply = [&](int p) {
    auto colour = [&](int base) { return kAnsiToPc[static_cast<unsigned>(p - base) & 7]; };
    if (p == 0) fg = 7, bg = 0, bold = false, blink = false;
    if (p == 1) bold = true;
    if (p == 22) bold = false;
    if (p == 5) blink = true;
    if (p == 25) blink = false;
    if (p >= 30 && p <= 37) fg = colour(30);
    if (p >= 90 && p <= 97) fg = colour(90) + 8;
    if (p == 39) fg = 7;
    if (p >= 40 && p <= 47) bg = colour(40);
    if (p == 49) bg = 0;
  };
  std::vector<ShownLine> screen;
  for (const std::string& line : lines) {
    ShownLine cells;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
        const size_t end = line.find('m', i);
        std::istringstream in(line.substr(i + 2, end - i - 2));
        bool any = false;
        for (std::string p; std::getline(in, p, ';'); any = true)
          apply(p.empty() ? 0 : std::stoi(p));
        if (!any) apply(0);
        i = end + 1;
        continue;
      }
      const auto lead = static_cast<unsigned char>(line[i]);
      const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      const int shownFg = (bold && fg < 8) ? fg + 8 : fg;
      cells.push_back({line.substr(i, n), (blink ? 0x80 : 0) | bg << 4 | shownFg});
      i += n;
    }
    screen.push_back(cells);
  }
  return screen;
}

std::string Glyphs(const ShownLine& cells, size_t first = 0, size_t count = 200) {
  std::string text;
  for (size_t i = first; i < first + count && i < cells.size(); ++i) text += cells[i].glyph;
  return text;
}

// Attributes of cells [first, first + count), each as its letter in `legend` or '?'. A blank
// shows only its background, so it is written as '_' and its background is checked apart.
std::string Attrs(const ShownLine& cells, size_t first, size_t count) {
  static const std::map<int, char> kLegend = {{0x29, 'f'}, {0x2F, 't'}, {0x3F, 'i'}, {0x30, 's'}};
  std::string text;
  for (size_t i = first; i < first + count && i < cells.size(); ++i) {
    auto it = kLegend.find(cells[i].attribute);
    text += cells[i].glyph == " " ? '_' : it == kLegend.end() ? '?' : it->second;
  }
  return text;
}

std::string Backgrounds(const ShownLine& cells, size_t first, size_t count) {
  std::string text;
  for (size_t i = first; i < first + count && i < cells.size(); ++i) {
    text += static_cast<char>('0' + ((cells[i].attribute >> 4) & 7));
  }
  return text;
}

// Each letter of `text` as `letter`, each blank as '_'.
std::string Mask(const std::string& text, char letter) {
  std::string mask;
  for (char c : text) mask += c == ' ' ? '_' : letter;
  return mask;
}

std::string Repeat(const std::string& glyph, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += glyph;
  return text;
}

const std::string kTopBorder = "╔[Destination File Area]" + Repeat("═", 10) + "╗";

// How the capture differs from the two windows and the field's row, at the last place where it
// has them; empty when it does not.
std::string WindowsAndFieldMismatch(const std::vector<ShownLine>& screen,
                                    const std::string& field) {
  size_t top = screen.size();
  while (top > 0 && Glyphs(screen[top - 1]).rfind(kTopBorder, 0) != 0) --top;
  if (top == 0 || top + 21 >= screen.size()) return "no window in the capture";
  --top;
  const ShownLine& row23 = screen[top + 22];
  const std::pair<std::string, std::string> checks[] = {
      {Attrs(screen[top], 0, 35), "ff" + Mask("Destination File Area", 't') + Repeat("f", 12)},
      {Backgrounds(screen[top + 5], 0, 35), Repeat("2", 35)},
      {Glyphs(screen[top + 21], 0, 80), "╒[Kovra]" + Repeat("═", 71) + "╕"},
      {Glyphs(row23, 0, 13) + "|" + Glyphs(row23, 13, 20), "│ Type here: |" + field},
      {Attrs(row23, 2, 10), Mask("Type here:", 's')},
      {Attrs(row23, 13, 20), Mask(field, 'i')},
      {Backgrounds(row23, 13, 20), Repeat("3", 20)},
  };
  for (const auto& [shown, expected] : checks) {
    if (shown != expected) return "shows \"" + shown + "\" instead of \"" + expected + "\"";
  }
  return {};
}

// Waits for the windows and the field to show (a redraw may be under way); what differs then.
std::string WaitForWindows(const DemoPane& pane, const std::string& field, bool history = false) {
  std::string mismatch;
  pane.WaitUntil([&] {
    mismatch = WindowsAndFieldMismatch(ShownScreen(pane.Screen(true, history)), field);
    return mismatch.empty();
  });
  return mismatch;
}

struct Step {
  std::vector<std::string> keys;  // tmux send-keys arguments
  int code;                       // the PC key code the editor reads; -1: dropped
};

class ScreenInTmuxTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ScreenInTmuxTest, EveryEditingKeyReachesTheFieldWithItsPcCode) {
  const std::vector<Step> steps = {
      {{"a"}, 'a'},         {{"b"}, 'b'},        {{"Space"}, ' '},
      {{"c"}, 'c'},         {{"d"}, 'd'},        {{"Left"}, 0x4B00},
      {{"C-Left"}, 0x7300}, {{"IC"}, 0x5200},    {{"X"}, 'X'},
      {{"Home"}, 0x4700},   {{"DC"}, 0x5300},    {{"End"}, 0x4F00},
      {{"BSpace"}, 8},      {{"Home"}, 0x4700},  {{"C-Right"}, 0x7400},
      {{"C-End"}, 0x7500},  {{"C-q"}, 17},       {{"s"}, 's'},
      {{"Tab"}, 9},         {{"Right"}, 0x4D00}, {{"C-c"}, 3},
      {{"C-s"}, 19},        {{"C-v"}, 22},       {{"-H", "1b", "5b", "39", "39", "7e"}, -1},
      {{"M-x"}, -1},        {{"z"}, 'z'},        {{"C-q"}, 17},
      {{"d"}, 'd'},         {{"y"}, 'y'},        {{"Up"}, 0x4800},
      {{"Down"}, 0x5000},   {{"C-h"}, 8},        {{"C-q"}, 17},
      {{"y"}, 'y'},         {{"Home"}, 0x4700},  {{"C-f"}, 6},
      {{"C-a"}, 1},         {{"C-g"}, 7},        {{"o"}, 'o'},
      {{"k"}, 'k'},         {{"Enter"}, 13},
  };
  DemoPane pane(GetParam(), {});
  ASSERT_TRUE(pane.WaitForKeyWait(1)) << "the demo did not start";

  std::vector<std::string> glyphRows = pane.Screen();
  ASSERT_GE(glyphRows.size(), 16u);
  for (int row = 0; row < 4; ++row) {
    std::string codes;
    for (int k = 0; k < 64; ++k) {
      const int code = row * 64 + k;
      codes += (code == 0 || code == 255) ? ' ' : static_cast<char>(code);
    }
    std::string expected = Cp437ToUtf8(codes);
    expected.erase(expected.find_last_not_of(' ') + 1);
    EXPECT_EQ(glyphRows[static_cast<size_t>(12 + row)], expected) << "glyph row " << row;
  }
  EXPECT_EQ(WaitForWindows(pane, std::string(20, ' ')), "");

  std::string expectedCodes;
  int waits = 1;
  for (const Step& step : steps) {
    pane.Send(step.keys);
    if (step.code < 0) continue;
    expectedCodes += (expectedCodes.empty() ? "" : " ");
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", step.code);
    expectedCodes += hex;
    if (step.code == 13) break;
    ASSERT_TRUE(pane.WaitForKeyWait(++waits)) << "after " << step.keys[0];
    if (step.keys[0] == "X") {
      pane.Tmux({"resize-window", "-t", pane.target(), "-x", "70", "-y", "20"});
      ASSERT_TRUE(pane.WaitUntil([&] {
        std::vector<std::string> lines = pane.Screen();
        return lines.size() == 20 && lines[0].rfind(kTopBorder, 0) == 0;
      }));
      pane.Tmux({"resize-window", "-t", pane.target(), "-x", "80", "-y", "25"});
      ASSERT_TRUE(pane.WaitForText("waiting for key " + Padded(waits)));
      EXPECT_EQ(WaitForWindows(pane, "ab Xcd" + std::string(14, ' ')), "");
    }
  }
  ASSERT_TRUE(pane.WaitDead());
  EXPECT_EQ(pane.ending(), "exit 0");
  std::map<std::string, std::string> result = pane.Result();
  EXPECT_EQ(result["keys"], expectedCodes);
  EXPECT_EQ(result["text"], "[ok" + std::string(18, ' ') + "]");
  EXPECT_EQ(result["length"], "2");
  EXPECT_EQ(result["exit"], "13");
  // The normal end keeps the final screen, colours and all, on the normal screen.
  EXPECT_EQ(pane.Format("#{alternate_on} #{keypad_cursor_flag}"), "0 0");
  EXPECT_EQ(WaitForWindows(pane, "ok" + std::string(18, ' '), true), "");
}

TEST_P(ScreenInTmuxTest, EscEndsTheEditAndTheStopClearsTheScreen) {
  DemoPane pane(GetParam(), {"--clear"});
  ASSERT_TRUE(pane.WaitForKeyWait(1));
  pane.Send({"q"});
  ASSERT_TRUE(pane.WaitForKeyWait(2));
  pane.Send({"Escape"});
  ASSERT_TRUE(pane.WaitDead());
  EXPECT_EQ(pane.ending(), "exit 0");
  std::map<std::string, std::string> result = pane.Result();
  EXPECT_EQ(result["exit"], "27");
  EXPECT_EQ(result["text"], "[q" + std::string(19, ' ') + "]");
  EXPECT_EQ(result["keys"], "0071 001B");
  for (const std::string& line : pane.Screen()) {
    EXPECT_EQ(line.find("Destination"), std::string::npos) << line;
  }
}

// Over ssh, or pasted, a whole answer arrives in one read: every key of it is typed.
TEST_P(ScreenInTmuxTest, AWholeAnswerSentAtOnceIsTyped) {
  DemoPane pane(GetParam(), {});
  ASSERT_TRUE(pane.WaitForKeyWait(1));
  pane.Send({"-l", "game 42"});
  pane.Send({"Left", "Left", "BSpace", "Enter"});
  ASSERT_TRUE(pane.WaitDead());
  EXPECT_EQ(pane.ending(), "exit 0");
  std::map<std::string, std::string> result = pane.Result();
  EXPECT_EQ(result["text"], "[game42" + std::string(14, ' ') + "]");
  EXPECT_EQ(result["keys"], "0067 0061 006D 0065 0020 0034 0032 4B00 4B00 0008 000D");
  EXPECT_EQ(result["exit"], "13");
}

INSTANTIATE_TEST_SUITE_P(Terminals, ScreenInTmuxTest,
                         ::testing::Values("xterm-256color", "tmux-256color", "screen-256color",
                                           "screen", "linux"),
                         [](const auto& p) {
                           std::string name = p.param;
                           std::erase(name, '-');
                           return name;
                         });

struct SignalCase {
  const char* name;
  int sig;
  std::vector<std::string> flags;
  bool stopped;        // the run's stop flag caught it and the demo ended by itself
  const char* ending;  // how the demo ended
};

// The address sanitizer's own handler takes a segmentation fault over once the terminal is
// given back, and exits with 1.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kSegvEnding = "exit 1";
#else
constexpr const char* kSegvEnding = "signal 11";
#endif

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.name;
}

class TerminalGivenBackTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(TerminalGivenBackTest, AfterASignal) {
  const SignalCase& c = GetParam();
  DemoPane pane("xterm-256color", c.flags);
  ASSERT_TRUE(pane.WaitForKeyWait(1));
  ASSERT_EQ(pane.Format("#{alternate_on}"), "1");
  ASSERT_EQ(::kill(pane.Pid(), c.sig), 0);
  ASSERT_TRUE(pane.WaitDead());
  EXPECT_EQ(pane.Format("#{alternate_on} #{keypad_cursor_flag}"), "0 0");
  std::map<std::string, std::string> result = pane.Result();
  EXPECT_EQ(pane.ending(), c.ending);
  if (c.stopped) {
    EXPECT_EQ(result["exit"], "27");
    EXPECT_EQ(result["stopped"], "1");
  } else {
    EXPECT_TRUE(result.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, TerminalGivenBackTest,
    ::testing::Values(
        SignalCase{"TermWithTheStopHandler", SIGTERM, {}, true, "exit 0"},
        SignalCase{"HangupWithTheStopHandler", SIGHUP, {}, true, "exit 0"},
        SignalCase{"TermWithoutAHandler", SIGTERM, {"--no-stop-signals"}, false, "signal 15"},
        SignalCase{"SegmentationFault", SIGSEGV, {}, false, kSegvEnding},
        SignalCase{"Abort", SIGABRT, {}, false, "signal 6"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kovra
