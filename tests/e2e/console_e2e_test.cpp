// The console lines of a batch run into a pipe: code page 437 shown as UTF-8, never raw bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "run/listformat.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::Launch;
using testing::Outcome;
using testing::RunKovraBinary;
using testing::TempDir;

struct NameCase {
  std::string name;  // code page 437 bytes, as the list holds them
  std::string line;  // the console line, as UTF-8
};

TEST(ConsoleE2eTest, ListTextIsShownAsUtf8AndPlainTextAsItIs) {
  const std::vector<NameCase> cases = {
      {"PLAIN.ZIP", "PLAIN.ZIP      Not found in directory UP\\!"},
      {"\x8E\x99.ZIP", "\xC3\x84\xC3\x96.ZIP         Not found in directory UP\\!"},
      {"TILDE~1.ZIP", "TILDE~1.ZIP    Not found in directory UP\\!"},
      // A control byte or DEL in a name is no plain name; its glyph is shown all the same.
      {"ESC\x1B.ZIP", "ESC\xE2\x86\x90.ZIP       Unsafe file name, left in UP\\FILES.LST"},
      {"DEL\x7F.ZIP", "DEL\xE2\x8C\x82.ZIP       Unsafe file name, left in UP\\FILES.LST"},
  };
  TempDir board;
  board.Write("KOVRA.CFG", "#UP\r\n#UP\\FILES.LST\r\nAREA\r\nAREA\\FILES.LST\r\nAREA.KEY\r\n");
  board.Write("AREA.KEY", "GAME\r\n");
  std::string list;
  for (const NameCase& c : cases) {
    std::string head = c.name;
    head.resize(34, ' ');
    list += MakeRecord(head + "A game");
  }
  board.Write("UP/FILES.LST", list);
  board.Write("AREA/FILES.LST", "");

  const Outcome run = RunKovraBinary(Launch{board.path(), {"/BATCH", "/Z-"}});

  for (const NameCase& c : cases)
    EXPECT_NE(run.out.find(c.line + "\n"), std::string::npos) << c.line;
  for (const char raw : {'\x1B', '\x7F', '\x8E', '\x99'})
    EXPECT_EQ(run.out.find(raw), std::string::npos) << static_cast<int>(raw);
}

}  // namespace
}  // namespace kovra
