#include "platform/terminal.h"

#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/cp437.h"
#include "platform/keyboard.h"
#include "platform/keycodes.h"
#include "platform/resizesignal.h"

// Last: the curses and terminfo macros must not reach our own headers. term.h names every
// capability as a macro (lines, columns, bell...), so no such word is used below.
#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <term.h>

namespace kovra {

namespace {

// Giving the terminal back from a signal handler, with async-signal-safe calls only: the bytes
// that reset the terminal are made while the terminal is opened.
struct Rescue {
  int outputFd = -1;
  int inputFd = -1;
  termios saved{};
  std::array<char, 512> reset{};
  size_t resetLength = 0;
  std::array<struct sigaction, NSIG> previous{};
  std::array<bool, NSIG> taken{};
};

Rescue rescue;
volatile sig_atomic_t rescueArmed = 0;

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// These would end the program with the terminal still in raw mode; a handler that is already
// there (the run's stop flag) is left alone.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreFromRescue() {
  if (rescueArmed == 0) return;
  rescueArmed = 0;
  const int savedErrno = errno;
  size_t done = 0;
  while (done < rescue.resetLength) {
    ssize_t n = ::write(rescue.outputFd, rescue.reset.data() + done, rescue.resetLength - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::tcsetattr(rescue.inputFd, TCSANOW, &rescue.saved);
  errno = savedErrno;
}

extern "C" void OnFatalSignal(int sig) {
  RestoreFromRescue();
  ::sigaction(sig, &rescue.previous[static_cast<size_t>(sig)], nullptr);
  ::raise(sig);
}

extern "C" void RestoreAtExit() {
  RestoreFromRescue();
}

void TakeSignal(int sig, bool onlyIfDefault) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  if (onlyIfDefault && current.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, &rescue.previous[static_cast<size_t>(sig)]);
  rescue.taken[static_cast<size_t>(sig)] = true;
}

// Taken before ncurses starts, so that it leaves SIGINT and SIGTERM to us; until the reset
// bytes are ready the handler only passes the signal on.
void TakeSignals() {
  static bool atExitRegistered = false;
  if (!atExitRegistered) atExitRegistered = std::atexit(RestoreAtExit) == 0;
  for (int sig : kCrashSignals) TakeSignal(sig, false);
  for (int sig : kEndSignals) TakeSignal(sig, true);
}

void ArmRescue(const TerminalSetup& setup, const termios& saved, const std::string& reset) {
  rescue.outputFd = setup.outputFd;
  rescue.inputFd = setup.inputFd;
  rescue.saved = saved;
  rescue.resetLength = std::min(reset.size(), rescue.reset.size());
  std::copy_n(reset.data(), rescue.resetLength, rescue.reset.data());
  rescueArmed = 1;
}

void DisarmRescue() {
  rescueArmed = 0;
  for (size_t sig = 0; sig < rescue.taken.size(); ++sig) {
    if (!rescue.taken[sig]) continue;
    ::sigaction(static_cast<int>(sig), &rescue.previous[sig], nullptr);
    rescue.taken[sig] = false;
  }
}

// A terminfo string, or empty when the terminal lacks it; padding is dropped, since the result
// is written directly.
std::string Capability(const char* name) {
  const char* value = tigetstr(name);
  if (value == nullptr || reinterpret_cast<intptr_t>(value) == -1) return {};  // absent, cancelled
  std::string out;
  for (const char* p = value; *p != '\0'; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      const char* close = std::strchr(p, '>');
      if (close != nullptr) {
        p = close;
        continue;
      }
    }
    out += *p;
  }
  return out;
}

std::string WithNumber(const std::string& capability, int n) {
  if (capability.empty()) return {};
  const char* out = tiparm(capability.c_str(), n);
  return out == nullptr ? std::string() : std::string(out);
}

void WriteAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool Utf8Locale() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

// ncursesw draws the glyphs only in a UTF-8 locale. Terminals today are UTF-8 even where the
// environment names no locale, so C.UTF-8 stands in for a plain "C".
bool UseUtf8Locale() {
  std::setlocale(LC_ALL, "");
  if (Utf8Locale()) return true;
  return std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr && Utf8Locale();
}

std::string SizeText(int width, int height) {
  return "the terminal is " + std::to_string(width) + " x " + std::to_string(height) +
         "; the screen needs at least 80 x 25";
}

constexpr short kCursesColour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

enum class Colours { kNone, kEight, kSixteen };

struct Style {
  attr_t attrs = A_NORMAL;
  short pair = 0;
};

struct CapabilityKey {
  const char* name;
  int code;
};

constexpr CapabilityKey kCapabilityKeys[] = {
    {"kcuu1", keys::kUp},       {"kcud1", keys::kDown},     {"kcuf1", keys::kRight},
    {"kcub1", keys::kLeft},     {"khome", keys::kHome},     {"kend", keys::kEnd},
    {"kich1", keys::kIns},      {"kdch1", keys::kDel},      {"kpp", keys::kPgUp},
    {"knp", keys::kPgDn},       {"kLFT5", keys::kCtrlLeft}, {"kRIT5", keys::kCtrlRight},
    {"kEND5", keys::kCtrlEnd},  {"kHOM5", keys::kCtrlHome}, {"kcbt", keys::kShiftTab},
    {"kf1", keys::kF1},         {"kf2", keys::kF1 + 0x100}, {"kf3", keys::kF1 + 0x200},
    {"kf4", keys::kF1 + 0x300}, {"kf5", keys::kF1 + 0x400}, {"kf6", keys::kF1 + 0x500},
    {"kf7", keys::kF1 + 0x600}, {"kf8", keys::kF1 + 0x700}, {"kf9", keys::kF1 + 0x800},
    {"kf10", keys::kF10},       {"kf11", keys::kF11},       {"kf12", keys::kF12},
};

// The usual sequences, and whatever this terminal's terminfo entry adds to them.
KeyTable TerminalKeyTable() {
  KeyTable table = StandardKeySequences();
  for (const CapabilityKey& key : kCapabilityKeys) {
    AddKeySequence(table, Capability(key.name), key.code);
  }
  return table;
}

bool terminalOpen = false;

class NcursesTerminal : public Terminal {
 public:
  NcursesTerminal(const TextCells& screen, const TerminalSetup& setup)
      : cells_(screen), setup_(setup) {}
  ~NcursesTerminal() override { Close(TerminalClose::kKeepScreen); }

  std::string Start();

  void Present() override;
  KeySource& Keys() override { return *keys_; }
  void Close(TerminalClose how) override;
  void Bell() override { beep(); }

  CursorInfo GetCursorInfo() override { return cursor_.GetCursorInfo(); }
  CursorPosition GetCursorPosition() override { return cursor_.GetCursorPosition(); }
  void SetCursorPosition(int row, int column) override { cursor_.SetCursorPosition(row, column); }
  void SetCursorShape(int visible, int startLine, int endLine) override {
    cursor_.SetCursorShape(visible, startLine, endLine);
  }

 private:
  void SetModes();
  void SetColours();
  Style StyleOf(int attribute) const;
  void FitToWindow();
  void Draw();
  void ShowCursor();
  void ShowCursorShape();
  std::string ResetBytes() const;
  std::string KeptScreen() const;
  std::string SgrFor(int attribute) const;
  void Release();

  const TextCells& cells_;
  TerminalSetup setup_;
  TrackedCursor cursor_;
  std::unique_ptr<TerminalKeySource> keys_;
  SCREEN* screen_ = nullptr;
  FILE* out_ = nullptr;
  FILE* in_ = nullptr;
  termios saved_{};
  Colours colours_ = Colours::kNone;
  std::array<Style, 256> styles_{};
  std::string cursorStyle_;  // DECSCUSR with a parameter, where the terminal has it
  int shownVisibility_ = -1;
  int shownShape_ = -1;
};

std::string NcursesTerminal::Start() {
  if (::tcgetattr(setup_.inputFd, &saved_) != 0) {
    return std::string("the terminal's settings cannot be read: ") + std::strerror(errno);
  }
  // Asked first on its own: a newterm that fails leaks what it allocated.
  int status = 0;
  if (setupterm(setup_.type->c_str(), setup_.outputFd, &status) != OK) {
    return "the terminal type \"" + *setup_.type + "\" is not known here";
  }
  // A terminal that cannot place the cursor (dumb, a printing terminal) would show one line of
  // the frame and then a question nobody can see.
  const bool addressable = !Capability("cup").empty();
  del_curterm(cur_term);
  if (!addressable) {
    return "the terminal type \"" + *setup_.type + "\" cannot place the cursor";
  }
  InstallResizeSignal();  // before ncurses, which then leaves SIGWINCH to us
  TakeSignals();
  out_ = ::fdopen(::dup(setup_.outputFd), "w");
  in_ = ::fdopen(::dup(setup_.inputFd), "r");
  if (out_ != nullptr && in_ != nullptr) screen_ = newterm(setup_.type->c_str(), out_, in_);
  if (screen_ == nullptr) {
    DisarmRescue();
    Release();
    return "the terminal cannot be set up";
  }
  if (LINES < TextCells::kRows || COLS < TextCells::kColumns) {
    std::string why = SizeText(COLS, LINES);
    endwin();
    DisarmRescue();
    Release();
    return why;
  }
  SetModes();
  SetColours();
  cursorStyle_ = Capability("Ss");
  KeyboardHooks hooks{[this] { Present(); },
                      [this] {
                        FitToWindow();
                        Draw();
                      }};
  keys_ = std::make_unique<TerminalKeySource>(setup_.inputFd, KeyDecoder(TerminalKeyTable()),
                                              std::move(hooks));
  ArmRescue(setup_, saved_, ResetBytes());
  terminalOpen = true;
  return {};
}

// Raw input, so that Ctrl-C, Ctrl-S, Ctrl-Q and Ctrl-V arrive as keys and Enter as 13.
void NcursesTerminal::SetModes() {
  raw();
  noecho();
  nonl();
  typeahead(-1);
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  meta(stdscr, TRUE);
  leaveok(stdscr, FALSE);
  scrollok(stdscr, FALSE);
  termios modes{};
  if (::tcgetattr(setup_.inputFd, &modes) == 0) {
    modes.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF);
    modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    modes.c_cflag |= CS8;
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    ::tcsetattr(setup_.inputFd, TCSANOW, &modes);
  }
  def_prog_mode();
}

// 16 colours where the terminal has them; otherwise bright foregrounds are bold. With 8 colours
// the terminal may have no more than 63 pairs to set, so light grey on black takes pair 0, which
// ncurses shows as white on black.
void NcursesTerminal::SetColours() {
  if (!setup_.noColour && has_colors() && start_color() == OK) {
    if (COLORS >= 16 && COLOR_PAIRS > 128) {
      colours_ = Colours::kSixteen;
    } else if (COLORS >= 8 && COLOR_PAIRS >= 64) {
      colours_ = Colours::kEight;
    }
  }
  for (int attribute = 0; attribute < 256; ++attribute) {
    const int fg = attribute & 15;
    const int bg = (attribute >> 4) & 7;
    Style& style = styles_[static_cast<size_t>(attribute)];
    style = StyleOf(attribute);
    if (colours_ == Colours::kSixteen) {
      init_pair(style.pair, static_cast<short>(kCursesColour[fg & 7] + (fg & 8)),
                kCursesColour[bg]);
    } else if (colours_ == Colours::kEight && style.pair != 0) {
      init_pair(style.pair, kCursesColour[fg & 7], kCursesColour[bg]);
    }
  }
}

Style NcursesTerminal::StyleOf(int attribute) const {
  const int fg = attribute & 15;
  const int bg = (attribute >> 4) & 7;
  Style style;
  if (colours_ == Colours::kNone) return style;
  if ((attribute & 0x80) != 0) style.attrs |= A_BLINK;
  if (colours_ == Colours::kSixteen) {
    style.pair = static_cast<short>(1 + bg * 16 + fg);
  } else {
    style.pair = static_cast<short>(bg * 8 + ((fg & 7) ^ 7));
    if ((fg & 8) != 0) style.attrs |= A_BOLD;
  }
  return style;
}

void NcursesTerminal::Present() {
  if (screen_ == nullptr) return;
  if (TakeResizeSignal()) FitToWindow();
  Draw();
}

void NcursesTerminal::FitToWindow() {
  winsize size{};
  if (::ioctl(setup_.outputFd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    resize_term(size.ws_row, size.ws_col);
  }
  werase(stdscr);
  clearok(curscr, TRUE);  // the terminal may have scrambled what it showed: send everything
}

// A smaller window shows the part of the screen that fits; the rest comes back when it grows.
void NcursesTerminal::Draw() {
  const int height = std::min(LINES, TextCells::kRows);
  const int width = std::min(COLS, TextCells::kColumns);
  std::array<cchar_t, TextCells::kColumns> line{};
  for (int row = 1; row <= height; ++row) {
    for (int column = 1; column <= width; ++column) {
      const Cell& cell = cells_.At(row, column);
      const bool blank = cell.character == 0 || cell.character == 255;
      const wchar_t glyph[2] = {blank ? L' ' : static_cast<wchar_t>(Cp437Glyph(cell.character)),
                                L'\0'};
      const Style& style = styles_[cell.attribute];
      setcchar(&line[static_cast<size_t>(column - 1)], glyph, style.attrs, style.pair, nullptr);
    }
    mvwadd_wchnstr(stdscr, row - 1, 0, line.data(), width);
  }
  ShowCursor();
  wnoutrefresh(stdscr);
  doupdate();
  ShowCursorShape();
}

// Block for insert mode (the cursor starts on the cell's first line), underline otherwise.
void NcursesTerminal::ShowCursor() {
  const CursorInfo info = cursor_.GetCursorInfo();
  const CursorPosition at = cursor_.GetCursorPosition();
  const bool block = info.startLine <= 0;
  const int visibility = info.visible == 0 ? 0 : (block && cursorStyle_.empty() ? 2 : 1);
  if (visibility != shownVisibility_) {
    curs_set(visibility);
    shownVisibility_ = visibility;
  }
  if (at.row >= 1 && at.row <= std::min(LINES, TextCells::kRows) && at.column >= 1 &&
      at.column <= std::min(COLS, TextCells::kColumns)) {
    wmove(stdscr, at.row - 1, at.column - 1);
  }
}

// After the update, which leaves nothing in ncurses' buffer, so the sequence comes in order.
void NcursesTerminal::ShowCursorShape() {
  const CursorInfo info = cursor_.GetCursorInfo();
  const int shape = info.startLine <= 0 ? 1 : 3;  // blinking block, blinking underline
  if (info.visible == 0 || cursorStyle_.empty() || shape == shownShape_) return;
  WriteAll(setup_.outputFd, WithNumber(cursorStyle_, shape));
  shownShape_ = shape;
}

std::string NcursesTerminal::ResetBytes() const {
  std::string reset = Capability("sgr0") + Capability("cnorm");
  if (!cursorStyle_.empty()) reset += Capability("Se");
  reset += Capability("rmkx");
  std::string leave = Capability("rmcup");
  if (leave.empty()) leave = WithNumber(Capability("cup"), LINES - 1) + "\r\n";
  return reset + leave;
}

std::string NcursesTerminal::SgrFor(int attribute) const {
  std::string sgr = Capability("sgr0");
  if (colours_ == Colours::kNone) return sgr;
  const int fg = attribute & 15;
  if ((attribute & 0x80) != 0) sgr += Capability("blink");
  if (colours_ == Colours::kEight && (fg & 8) != 0) sgr += Capability("bold");
  const int bright = colours_ == Colours::kSixteen ? (fg & 8) : 0;
  sgr += WithNumber(Capability("setaf"), kCursesColour[fg & 7] + bright);
  sgr += WithNumber(Capability("setab"), kCursesColour[(attribute >> 4) & 7]);
  return sgr;
}

// The final screen once more, for the normal screen: each row up to its last cell that shows
// anything, and no empty rows at the bottom.
std::string NcursesTerminal::KeptScreen() const {
  auto shows = [](const Cell& cell) {
    const bool blank = cell.character == 0 || cell.character == ' ' || cell.character == 255;
    return !blank || (cell.attribute & 0xF0) != 0;
  };
  std::array<int, TextCells::kRows> lastColumn{};
  int lastRow = 0;
  for (int row = 1; row <= TextCells::kRows; ++row) {
    for (int column = 1; column <= TextCells::kColumns; ++column) {
      if (shows(cells_.At(row, column))) lastColumn[static_cast<size_t>(row - 1)] = column;
    }
    if (lastColumn[static_cast<size_t>(row - 1)] > 0) lastRow = row;
  }
  const std::string plain = Capability("sgr0");
  std::string out;
  for (int row = 1; row <= lastRow; ++row) {
    int shown = -1;
    for (int column = 1; column <= lastColumn[static_cast<size_t>(row - 1)]; ++column) {
      const Cell& cell = cells_.At(row, column);
      if (cell.attribute != shown) out += SgrFor(cell.attribute);
      shown = cell.attribute;
      const bool blank = cell.character == 0 || cell.character == 255;
      out += Cp437ToUtf8(std::string(1, blank ? ' ' : static_cast<char>(cell.character)));
    }
    out += plain + "\r\n";
  }
  return out;
}

void NcursesTerminal::Close(TerminalClose how) {
  if (screen_ == nullptr) return;
  DisarmRescue();
  const std::string after = how == TerminalClose::kKeepScreen ? KeptScreen() : Capability("clear");
  if (!cursorStyle_.empty()) WriteAll(setup_.outputFd, Capability("Se"));
  curs_set(1);
  endwin();
  WriteAll(setup_.outputFd, after);
  ::tcsetattr(setup_.inputFd, TCSANOW, &saved_);
  Release();
}

void NcursesTerminal::Release() {
  if (screen_ != nullptr) delscreen(screen_);
  screen_ = nullptr;
  if (out_ != nullptr) std::fclose(out_);
  if (in_ != nullptr) std::fclose(in_);
  out_ = in_ = nullptr;
  RemoveResizeSignal();
  terminalOpen = false;
}

}  // namespace

TerminalSetup TerminalSetupFromEnv(const EnvLookup& env) {
  TerminalSetup setup;
  setup.type = env("TERM");
  auto noColour = env("NO_COLOR");
  setup.noColour = noColour.has_value() && !noColour->empty();
  return setup;
}

TerminalOpening OpenTerminal(const TextCells& screen, const TerminalSetup& setup) {
  if (terminalOpen) return {nullptr, "the terminal is already in use"};
  if (::isatty(setup.inputFd) == 0) return {nullptr, "standard input is not a terminal"};
  if (::isatty(setup.outputFd) == 0) return {nullptr, "standard output is not a terminal"};
  if (!setup.type || setup.type->empty()) {
    return {nullptr, "TERM is not set, so the type of terminal is not known"};
  }
  if (!UseUtf8Locale()) return {nullptr, "the screen needs a UTF-8 locale (LANG=C.UTF-8)"};
  winsize size{};
  if (::ioctl(setup.outputFd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0 &&
      (size.ws_row < TextCells::kRows || size.ws_col < TextCells::kColumns)) {
    return {nullptr, SizeText(size.ws_col, size.ws_row)};
  }
  auto terminal = std::make_unique<NcursesTerminal>(screen, setup);
  std::string whyNot = terminal->Start();
  if (!whyNot.empty()) return {nullptr, whyNot};
  return {std::move(terminal), {}};
}

}  // namespace kovra
