#pragma once

// The small board that the whole-run tests sort: an upload area UP, the file areas GAMES and
// UTILS, and a third area that shares the upload directory.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/driver.h"
#include "run/listformat.h"
#include "run/listwriter.h"
#include "run/report.h"
#include "support/fakes.h"
#include "support/lines.h"

namespace kovra::testing {

inline std::string Records(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += MakeRecord(line);
  return text;
}

// An entry's first line as Kovra writes it: the name in columns 1-34, the description from
// column 35, blanks to column 76.
inline std::string First(const std::string& name, const std::string& description) {
  std::string line = name;
  line.resize(34, ' ');
  line += description;
  if (line.size() < 76) line.resize(76, ' ');
  return line;
}

inline std::string More(const std::string& text) {
  return std::string(34, ' ') + text;
}

inline const std::string kHeader =
    "\r\n-------------------- 12-23-2026 09:05:07 --------------------\r\n\r\n";

// UP is the upload area; GAMES (keywords GAME ARCADE SHOOTER) and UTILS (DISK BACKUP) are file
// areas, and a third area shares the upload directory (keyword SYSOP).
struct SortBoard : FakeBoard {
  SortBoard() {
    for (const char* dir : {"UP", "GAMES", "UTILS", "KEYS"}) host.AddDirectory(dir);
    host.AddFile("KOVRA.CFG", Lines({"#UP", "#UP\\FILES.LST", "GAMES", "GAMES\\FILES.LST",
                                     "KEYS\\GAMES.KEY", "UTILS", "UTILS\\FILES.LST",
                                     "KEYS\\UTILS.KEY", "UP", "UP\\LOCAL.LST", "KEYS\\SYSOP.KEY"}));
    host.AddFile("KEYS/GAMES.KEY", Lines({"GAME", "ARCADE", "SHOOTER"}));
    host.AddFile("KEYS/UTILS.KEY", Lines({"DISK", "BACKUP"}));
    host.AddFile("KEYS/SYSOP.KEY", Lines({"SYSOP"}));
  }
  void Upload(const std::string& name, const std::string& bytes = "data") {
    host.AddFile("UP/" + name, bytes);
  }
  int Sort(std::vector<std::string> args = {"/BATCH", "/R-", "/Z-"}) {
    return RunKovra(platform, args);
  }
  // Console lines after the title.
  std::vector<ConsoleLine> Messages() const {
    return std::vector<ConsoleLine>(console.lines.begin() + 2, console.lines.end());
  }
  std::string LogAfterHeader() const {
    const std::string& log = host.Bytes("kovra.log");
    EXPECT_EQ(log.substr(0, kHeader.size()), kHeader);
    return log.substr(kHeader.size());
  }
  std::string ListOr(const std::string& path) const {
    return host.Has(path) ? host.Bytes(path) : std::string("(none)");
  }
};

}  // namespace kovra::testing
