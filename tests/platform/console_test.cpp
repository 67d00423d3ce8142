#include "platform/console.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace kovra {
namespace {

// What the real console writes to standard output when that is a pipe: `write` runs in a child
// whose standard output is the pipe, so the test's own output is left alone.
template <class Write>
std::string PipedOutput(Write write) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    {
      std::unique_ptr<Console> console = MakeRealConsole();
      write(*console);
      console->Flush();
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

TEST(RealConsoleTest, PipedLinesAreUtf8WithoutColour) {
  struct Case {
    const char* name;
    std::string cp437;
    std::string utf8;
  };
  const Case cases[] = {
      {"plain ASCII", "GAME.ZIP        moved to AREA1\\ with 2 matches!",
       "GAME.ZIP        moved to AREA1\\ with 2 matches!"},
      {"empty", "", ""},
      {"high and low codes", "caf\x82 \x01\xdb\x7f!",
       "caf\xc3\xa9 \xe2\x98\xba\xe2\x96\x88\xe2\x8c\x82!"},
      {"tab and line end bytes become glyphs", "A\tB\r",
       "A\xe2\x97\x8b"
       "B\xe2\x99\xaa"},
  };
  for (const Case& c : cases) {
    // Each line twice, so that what one line leaves behind would show in the next.
    const std::string twice = c.utf8 + "\n" + c.utf8 + "\n";
    EXPECT_EQ(PipedOutput([&](Console& out) {
                out.PlainLine(c.cp437);
                out.PlainLine(c.cp437);
              }),
              twice)
        << "PlainLine, " << c.name;
    EXPECT_EQ(PipedOutput([&](Console& out) {
                out.SetColour(kRed, kBlack);
                out.PrintLine(c.cp437);
                out.PrintLine(c.cp437);
              }),
              twice)
        << "PrintLine, " << c.name;
  }
  EXPECT_EQ(PipedOutput([](Console& out) {
              out.PlainLine("caf\x82 long enough to need a buffer of its own, at least");
              out.DataLine("{\"a\":1}");
              out.PlainLine("x");
            }),
            "caf\xc3\xa9 long enough to need a buffer of its own, at least\n{\"a\":1}\nx\n");
}

}  // namespace
}  // namespace kovra
