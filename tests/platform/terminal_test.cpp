/*
 * Runs the terminal against a real pseudo-terminal and compares the bytes and key codes that come
 * through with literal expectations. A test builds a `Pty`, hands its slave end to `OpenTerminal`
 * along with a `CellBuffer`, puts text into that buffer, calls `Present` and reads the result from
 * the master end. Reading consumes the output, so a test that judges one step by its bytes first
 * drains what the step before it sent. Two tests fork, because they raise signals that would
 * otherwise hit the test program itself.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/keycodes.h"
#include "platform/stopsignal.h"
#include "ui/cellbuffer.h"

namespace kovra {
namespace {

// A pseudo-terminal: the terminal under test opens the slave end, the test reads what it sends
// from the master end and types into it.
class Pty {
 public:
  // A step that fails is reported, but construction goes on, since ASSERT macros cannot be used in
  // a constructor. O_NOCTTY keeps the pty from becoming the controlling terminal of the test
  // program. The slave stays open here for the life of the object, so its modes can still be read
  // after the terminal has closed or a child has died.
  Pty(int columns, int rows) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
    Resize(columns, rows);
  }
  ~Pty() {
    ::close(slave_);
    ::close(master_);
  }
  void Resize(int columns, int rows) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    EXPECT_EQ(::ioctl(master_, TIOCSWINSZ, &size), 0);
  }
  // Input and output are the same descriptor, and it stays owned by this object. `type` must not
  // be null; the case without a TERM value builds its setup by hand with `std::nullopt`.
  TerminalSetup Setup(const char* type = "xterm-256color", bool noColour = false) const {
    return {slave_, slave_, std::string(type), noColour};
  }
  void Type(const std::string& bytes) {
    // A failed ASSERT leaves only this method, not the test that called it.
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything sent until `marker` has come (and a little more), or 5 seconds have passed.
  std::string ReadUntil(const std::string& marker) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      // Until the marker is there, a 50 ms silence just means another round. Once it is there,
      // reading ends at the first 100 ms of silence, so output that follows the marker is
      // collected too. An empty marker counts as found from the start. The search covers the whole
      // of `out`, so a marker split over two reads is still found.
      if (!ReadSome(out, marker.empty() || out.find(marker) != std::string::npos ? 100 : 50) &&
          (marker.empty() || out.find(marker) != std::string::npos)) {
        break;
      }
    }
    return out;
  }
  // What is sent within a moment; the output of a call is in the pty before the call returns,
  // but the kernel may pass it on to the master a little later.
  std::string ReadQuiet() { return ReadUntil(""); }
  termios Modes() const {
    termios modes{};
    EXPECT_EQ(::tcgetattr(slave_, &modes), 0);
    return modes;
  }

 private:
  // Appends at most one buffer of output; false means silence for the whole timeout, an error or
  // the end of the stream.
  bool ReadSome(std::string& out, int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  int slave_ = -1;
};

// Compares the flags and control characters; line speeds are left out.
bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

// The text of terminal output without its escape sequences.
std::string WithoutEscapes(const std::string& out) {
  std::string text;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '\x1b') {
      text += out[i];
    } else if (i + 1 < out.size() && out[i + 1] == '[') {
      // Skips the two introducer bytes, then the parameters, up to the final byte in 0x40 to 0x7E;
      // the loop's own ++i steps over that byte. For "\x1b[44mHi" this leaves "Hi". A sequence cut
      // off at the end runs `i` to the size and ends the loop.
      i += 2;
      while (i < out.size() && !(out[i] >= 0x40 && out[i] <= 0x7E)) ++i;
    } else {
      // Together with the loop's ++i this drops three bytes for a character set choice such as ESC
      // ( B, and two for other short sequences.
      i += (i + 1 < out.size() && (out[i + 1] == '(' || out[i + 1] == ')')) ? 2 : 1;
    }
  }
  return text;
}

TEST(OpenTerminalTest, GivesAReasonInsteadOfATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // One terminal is large enough, and two miss the limit by a single column or a single row, so
  // each dimension is tested by itself.
  Pty pty(80, 25);
  Pty small(79, 25);
  Pty low(80, 24);
  CellBuffer cells;
  struct Case {
    TerminalSetup setup;
    std::string why;
  } cases[] = {
      {{fds[0], pty.Setup().outputFd, "xterm", false}, "standard input is not a terminal"},
      {{pty.Setup().inputFd, fds[1], "xterm", false}, "standard output is not a terminal"},
      {small.Setup(), "the terminal is 79 x 25; the screen needs at least 80 x 25"},
      {low.Setup(), "the terminal is 80 x 24; the screen needs at least 80 x 25"},
      {pty.Setup("no-such-terminal"), "the terminal type \"no-such-terminal\" is not known here"},
      {pty.Setup("dumb"), "the terminal type \"dumb\" cannot place the cursor"},
      {{pty.Setup().inputFd, pty.Setup().outputFd, std::nullopt, false},
       "TERM is not set, so the type of terminal is not known"},
  };
  for (const Case& c : cases) {
    TerminalOpening opening = OpenTerminal(cells, c.setup);
    EXPECT_EQ(opening.terminal, nullptr) << c.why;
    EXPECT_EQ(opening.whyNot, c.why);
  }
  // None of the refused openings may have changed the modes, so they must still equal those of a
  // newly made pty.
  EXPECT_TRUE(SameModes(pty.Modes(), Pty(80, 25).Modes()));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(TerminalTest, RawWhileOpenAndAsBeforeAfterClose) {
  Pty pty(80, 25);
  const termios before = pty.Modes();
  CellBuffer cells;
  TerminalOpening opening = OpenTerminal(cells, pty.Setup());
  ASSERT_NE(opening.terminal, nullptr) << opening.whyNot;
  const termios raw = pty.Modes();
  // Each flag would swallow or change a key: ISIG takes Ctrl-C, IEXTEN takes Ctrl-V, IXON takes
  // Ctrl-S and Ctrl-Q, ICRNL turns Enter's \r into \n, and ICANON holds input back until a line is
  // complete.
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_iflag & (IXON | ICRNL), 0u);
  opening.terminal->Close(TerminalClose::kClear);
  EXPECT_TRUE(SameModes(pty.Modes(), before));
}

TEST(TerminalTest, ControlKeysArriveAsKeys) {
  Pty pty(80, 25);
  CellBuffer cells;
  TerminalOpening opening = OpenTerminal(cells, pty.Setup());
  ASSERT_NE(opening.terminal, nullptr) << opening.whyNot;
  // Typed only after opening, because in the earlier modes the kernel would act on several of
  // these bytes itself. The escape sequence must come out as the single key Ctrl-End, so nine of
  // the twelve bytes do not map one to one.
  pty.Type("\x03\x13\x11\x16\r\x1b[1;5F\x7f");
  KeySource& keys = opening.terminal->Keys();
  for (int expected : {keys::kCtrlC, keys::kCtrlS, keys::kCtrlQ, keys::kCtrlV, keys::kEnter,
                       keys::kCtrlEnd, keys::kBackspace}) {
    EXPECT_EQ(keys.WaitKey(), expected);
  }
  opening.terminal->Close(TerminalClose::kClear);
}

TEST(TerminalTest, PresentSendsGlyphsOnceAndNothingWhenNothingChanged) {
  Pty pty(80, 25);
  CellBuffer cells;
  TerminalOpening opening = OpenTerminal(cells, pty.Setup());
  ASSERT_NE(opening.terminal, nullptr) << opening.whyNot;
  Terminal& terminal = *opening.terminal;
  // Bytes below 0x20 are glyphs here, not controls: 0x07 is shown as •, 0x1b as ← and 0x0d as ♪.
  // Sent raw they would ring the bell, start an escape sequence or move the cursor.
  cells.PutText("\x07\x1b\x0d\xC9\xCD\xBB", 3, 10, 0x1F);
  terminal.Present();
  const std::string first = pty.ReadUntil("•←♪╔═╗");
  EXPECT_NE(first.find("•←♪╔═╗"), std::string::npos);
  EXPECT_EQ(first.find('\x07'), std::string::npos);
  EXPECT_NE(first.find("\x1b[97m"), std::string::npos);  // bright white as a bright colour
  EXPECT_NE(first.find("\x1b[44m"), std::string::npos);  // on blue

  terminal.Present();
  // The earlier `ReadUntil` went on to a silence, so anything read here would come from the second
  // `Present`.
  EXPECT_EQ(pty.ReadQuiet(), "");

  // Replaces the glyph in column 11 of a run that starts in column 10. The box corner in column 13
  // is unchanged and so must not be sent again.
  cells.PutText("\x03", 3, 11, 0x1F);
  terminal.Present();
  const std::string change = pty.ReadUntil("♥");
  EXPECT_NE(change.find("♥"), std::string::npos);
  EXPECT_EQ(change.find("╔"), std::string::npos);
  terminal.Close(TerminalClose::kClear);
}

// Overtype covers the lower half of the cell, insert mode all of it: an underline and a block.
TEST(TerminalTest, CursorShapeAndVisibilityReachTheTerminal) {
  Pty pty(80, 25);
  CellBuffer cells;
  TerminalOpening opening = OpenTerminal(cells, pty.Setup());
  ASSERT_NE(opening.terminal, nullptr) << opening.whyNot;
  Terminal& terminal = *opening.terminal;
  // The order matters: the cursor is visible in the first two steps, so hiding it in the third is
  // a change that has to be sent.
  struct Step {
    int visible, startLine;
    std::string sent;
  } steps[] = {{1, 3, "\x1b[3 q"}, {1, 0, "\x1b[1 q"}, {0, 0, "\x1b[?25l"}};
  for (const Step& step : steps) {
    terminal.SetCursorPosition(5, 7);
    terminal.SetCursorShape(step.visible, step.startLine, kCellLastLine);
    terminal.Present();
    EXPECT_NE(pty.ReadUntil(step.sent).find(step.sent), std::string::npos) << step.sent;
  }
  EXPECT_EQ(terminal.GetCursorInfo(), (CursorInfo{0, 0, 7, 7}));
  terminal.Close(TerminalClose::kClear);
}

TEST(TerminalTest, EightColourTerminalShowsBrightAsBold) {
  Pty pty(80, 25);
  CellBuffer cells;
  TerminalOpening opening = OpenTerminal(cells, pty.Setup("xterm"));
  ASSERT_NE(opening.terminal, nullptr) << opening.whyNot;
  cells.PutText("Hi", 1, 1, 0x1F);
  opening.terminal->Present();
  const std::string out = pty.ReadUntil("Hi");
  // Foreground 15 is 8 + 7: bold stands for the 8 and 37 for the 7, while 44 is the blue
  // background.
  EXPECT_NE(out.find("\x1b[0;1m\x1b[37m\x1b[44mHi"), std::string::npos) << out;
  opening.terminal->Close(TerminalClose::kClear);
}

TEST(TerminalTest, NoColourKeepsTheLayoutWithoutColours) {
  Pty pty(80, 25);
  CellBuffer cells;
  TerminalOpening opening = OpenTerminal(cells, pty.Setup("xterm-256color", true));
  ASSERT_NE(opening.terminal, nullptr) << opening.whyNot;
  cells.PutText("Hi", 1, 1, 0x4F);
  opening.terminal->Present();
  const std::string out = pty.ReadUntil("Hi");
  EXPECT_NE(out.find("Hi"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[97m"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[41m"), std::string::npos);
  opening.terminal->Close(TerminalClose::kKeepScreen);
  // The first "Hi" has already been drained, so this one was printed by `Close`, which must leave
  // the colours out as well.
  const std::string kept = pty.ReadUntil("Hi");
  EXPECT_NE(kept.find("Hi"), std::string::npos);
  EXPECT_EQ(kept.find("\x1b[41m"), std::string::npos);
}

TEST(TerminalTest, KeepingTheScreenPrintsItOnTheNormalScreenWithItsColours) {
  Pty pty(80, 25);
  CellBuffer cells;
  TerminalOpening opening = OpenTerminal(cells, pty.Setup());
  ASSERT_NE(opening.terminal, nullptr) << opening.whyNot;
  cells.PutText("HELLO", 3, 5, 0x1F);
  opening.terminal->Present();
  // Drains the drawing from `Present`, so that what is read next comes from `Close` alone.
  pty.ReadUntil("HELLO");
  opening.terminal->Close(TerminalClose::kKeepScreen);
  const std::string out = pty.ReadUntil("HELLO");
  // This sequence leaves the alternate screen; what follows it lands on the normal screen.
  const size_t left = out.find("\x1b[?1049l");
  ASSERT_NE(left, std::string::npos);
  const std::string after = out.substr(left);
  std::string text = WithoutEscapes(after);
  std::erase(text, '\r');
  // Row 3 gives two newlines and column 5 gives four spaces, as both count from 1. The empty rows
  // below the text are not printed.
  EXPECT_EQ(text, "\n\n    HELLO\n");
  EXPECT_NE(after.find("\x1b[97m\x1b[44mHELLO"), std::string::npos);
}

TEST(TerminalTest, ClearingAtTheStopLeavesNothingOfTheScreen) {
  Pty pty(80, 25);
  CellBuffer cells;
  TerminalOpening opening = OpenTerminal(cells, pty.Setup());
  ASSERT_NE(opening.terminal, nullptr) << opening.whyNot;
  cells.PutText("HELLO", 3, 5, 0x1F);
  opening.terminal->Present();
  pty.ReadUntil("HELLO");
  opening.terminal->Close(TerminalClose::kClear);
  const std::string out = pty.ReadUntil("\x1b[H\x1b[2J");
  const size_t left = out.find("\x1b[?1049l");
  ASSERT_NE(left, std::string::npos);
  // The search begins at `left`, because clearing before the switch back would not touch the
  // normal screen.
  EXPECT_NE(out.find("\x1b[H\x1b[2J", left), std::string::npos);
  EXPECT_EQ(out.find("HELLO"), std::string::npos);
}

TEST(TerminalTest, ResizeDrawsEverythingAgain) {
  Pty pty(80, 25);
  CellBuffer cells;
  TerminalOpening opening = OpenTerminal(cells, pty.Setup());
  ASSERT_NE(opening.terminal, nullptr) << opening.whyNot;
  Terminal& terminal = *opening.terminal;
  cells.PutText("top", 1, 1, 0x07);
  cells.PutText("corner", 25, 70, 0x07);
  terminal.Present();
  pty.ReadUntil("corner");
  // Row 25 does not fit on 60 x 20, so only "top" is expected there; the two larger sizes must
  // show both texts again. The first size is below the minimum for opening, yet an open terminal
  // has to keep drawing.
  for (auto [columns, rows] : {std::pair{60, 20}, std::pair{100, 30}, std::pair{80, 25}}) {
    // The pty is not the controlling terminal, so the kernel sends this process no SIGWINCH and
    // the test raises it itself.
    pty.Resize(columns, rows);
    ::raise(SIGWINCH);
    terminal.Present();
    const std::string out = pty.ReadUntil(rows >= 25 ? "corner" : "top");
    EXPECT_NE(out.find("top"), std::string::npos) << columns << " x " << rows;
    EXPECT_EQ(out.find("corner") != std::string::npos, rows >= 25) << columns << " x " << rows;
  }
  terminal.Close(TerminalClose::kClear);
}

// The terminal is given back before the program dies of a signal that nothing else handles.
TEST(TerminalTest, GivenBackWhenTheProgramDiesOfASignal) {
  for (int sig : {SIGSEGV, SIGABRT, SIGTERM, SIGHUP}) {
    Pty pty(80, 25);
    const termios before = pty.Modes();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A child inherits ignored signals, so these are set to default before opening; the outcome
      // then does not depend on how the test program was started.
      for (int end : {SIGTERM, SIGHUP}) ::signal(end, SIG_DFL);
      CellBuffer cells;
      TerminalOpening opening = OpenTerminal(cells, pty.Setup());
      // Exit code 3 means that opening failed and 4 that the signal did not end the child. `_exit`
      // keeps the child from running on into the parent's remaining tests.
      if (!opening.terminal) ::_exit(3);
      cells.PutText("up", 1, 1, 0x07);
      opening.terminal->Present();
      ::raise(sig);
      ::_exit(4);
    }
    // Read before waiting: a child blocked on a full pty would never end.
    const std::string out = pty.ReadUntil("\x1b[?1049l");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Any end other than 3 or 4 passes, be it death by the signal or another exit code.
    EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4))
        << "signal " << sig << ", exit " << WEXITSTATUS(status);
    // The restoring sequences are searched from here on, so the same bytes sent during opening
    // would not count.
    const size_t up = out.find("up");
    EXPECT_NE(up, std::string::npos) << "signal " << sig;
    EXPECT_NE(out.find("\x1b[?1049l", up), std::string::npos) << "signal " << sig;
    EXPECT_NE(out.find("\x1b[?25h", up), std::string::npos) << "signal " << sig;
    EXPECT_TRUE(SameModes(pty.Modes(), before)) << "signal " << sig;
  }
}

// The run's own stop handler stays: SIGTERM raises the stop flag and the run closes the terminal.
TEST(TerminalTest, StopSignalIsLeftToTheRun) {
  Pty pty(80, 25);
  const termios before = pty.Modes();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Installed before opening, so the terminal finds a handler already in place.
    InstallStopSignals();
    CellBuffer cells;
    TerminalOpening opening = OpenTerminal(cells, pty.Setup());
    if (!opening.terminal) ::_exit(3);
    ::raise(SIGTERM);
    // Nothing is typed, so the Esc has to come from the stop flag; otherwise `WaitKey` would have
    // no key to return. Code 5 is reached only if both checks hold.
    if (!StopSignalled() || opening.terminal->Keys().WaitKey() != keys::kEsc) ::_exit(4);
    opening.terminal->Close(TerminalClose::kClear);
    ::_exit(5);
  }
  pty.ReadUntil("\x1b[?1049l");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
  EXPECT_TRUE(SameModes(pty.Modes(), before));
}

}  // namespace
}  // namespace kovra
