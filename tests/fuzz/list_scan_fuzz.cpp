// A whole /BATCH run over the in-memory platform with the fuzzed bytes as the upload area's
// FILES.LST, once with re-formatting and once with /R-. A few uploads lie in the upload directory;
// the areas GAMES and UTILS start without lists. After the run:
//   - it ended normally (nothing fails on a healthy file system, whatever the list says);
//   - every upload is in exactly one directory, with its bytes unchanged;
//   - the area lists, which this run alone wrote, are whole 78-byte records ending in CR LF;
//   - every upload that was moved into an area is named by an entry of that area's list, and
//     every entry of an area's list names a file in the area;
//   - no file is left that the run should not leave (temp.kvr, tmp.dat, copies).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "run/driver.h"
#include "run/listformat.h"
#include "run/listwriter.h"
#include "run/report.h"
#include "run/scan.h"
#include "support/fakes.h"
#include "support/lines.h"

namespace {

using kovra::testing::FakeBoard;
using kovra::testing::Lines;

const std::vector<std::string> kUploads = {"GAME.ZIP", "DISKUTIL.LZH", "TERM.ARJ", "VGAPAINT.PAK",
                                           "README.TXT"};
const std::vector<std::string> kAreas = {"UP", "GAMES", "UTILS"};

struct ScanBoard : FakeBoard {
  explicit ScanBoard(const std::string& list) {
    for (const char* dir : {"UP", "GAMES", "UTILS", "KEYS"}) host.AddDirectory(dir);
    host.AddFile("KOVRA.CFG",
                 Lines({"#UP", "#UP\\FILES.LST", "GAMES", "GAMES\\FILES.LST", "KEYS\\GAMES.KEY",
                        "UTILS", "UTILS\\FILES.LST", "KEYS\\UTILS.KEY"}));
    host.AddFile("KEYS/GAMES.KEY", Lines({"GAME", "ARCADE", "SHOOTER"}));
    host.AddFile("KEYS/UTILS.KEY", Lines({"DISK", "BACKUP", "TERMINAL"}));
    for (const std::string& name : kUploads) host.AddFile("UP/" + name, Bytes(name));
    host.AddFile("UP/FILES.LST", list);
  }
  static std::string Bytes(const std::string& name) { return "the upload " + name; }
};

bool IsContinuation(const std::string& record) {
  return record.starts_with("  ");
}

// The area's list as records; every one of them 76 characters without a line end, then CR LF.
std::vector<std::string> Records(ScanBoard& board, const std::string& area) {
  std::vector<std::string> records;
  const std::string path = area + "/FILES.LST";
  if (!board.host.Has(path)) return records;
  const std::string& bytes = board.host.Bytes(path);
  FUZZ_CHECK(bytes.size() % kovra::kRecordLength == 0);
  for (size_t at = 0; at < bytes.size(); at += kovra::kRecordLength) {
    std::string record = bytes.substr(at, kovra::kRecordLength);
    FUZZ_CHECK(record.ends_with("\r\n"));
    record.resize(kovra::kRecordLength - 2);
    FUZZ_CHECK(record.find_first_of("\r\n") == std::string::npos);
    records.push_back(record);
  }
  return records;
}

// The files of one directory whose names are some spelling of `upload`.
std::vector<std::string> Spellings(ScanBoard& board, const std::string& dir,
                                   const std::string& upload) {
  std::vector<std::string> found;
  for (const std::string& name : board.host.List(dir))
    if (kovra::EqualsIgnoringAsciiCase(name, upload)) found.push_back(name);
  return found;
}

void CheckUploads(ScanBoard& board) {
  for (const std::string& upload : kUploads) {
    int copies = 0;
    for (const std::string& area : kAreas) {
      std::vector<std::string> names = Spellings(board, area, upload);
      copies += static_cast<int>(names.size());
      for (const std::string& name : names) {
        FUZZ_CHECK(board.host.Bytes(area + "/" + name) == ScanBoard::Bytes(upload));
        if (area == "UP") continue;
        std::set<std::string> listed;
        for (const std::string& record : Records(board, area))
          if (!IsContinuation(record)) listed.insert(kovra::FileNameOf(record));
        FUZZ_CHECK(listed.count(name) == 1);
      }
    }
    FUZZ_CHECK(copies == 1);
  }
}

// An area's list gets an entry only with its file, so every entry names a file of the area.
void CheckAreaLists(ScanBoard& board) {
  for (const std::string area : {"GAMES", "UTILS"}) {
    const std::vector<std::string> names = board.host.List(area);
    for (const std::string& record : Records(board, area)) {
      if (IsContinuation(record)) continue;
      const std::string name = kovra::FileNameOf(record);
      FUZZ_CHECK(std::find(names.begin(), names.end(), name) != names.end());
    }
  }
}

// Everything the run may leave: the board's own files, the log, the lists and the backup.
void CheckNoStrayFiles(ScanBoard& board) {
  const std::set<std::string> expected = {"KOVRA.CFG", "KEYS",      "UP",         "GAMES",
                                          "UTILS",     "kovra.log", "kovra.state"};
  for (const std::string& name : board.host.List(".")) FUZZ_CHECK(expected.count(name) == 1);
  for (const std::string& area : kAreas) {
    for (const std::string& name : board.host.List(area)) {
      bool upload = false;
      for (const std::string& u : kUploads)
        upload = upload || kovra::EqualsIgnoringAsciiCase(name, u);
      bool list = name == "FILES.LST" || (area == "UP" && name == "kovra.bak");
      FUZZ_CHECK(upload || list);
    }
  }
}

void SortOnce(const std::string& list, const std::vector<std::string>& args) {
  ScanBoard board(list);
  FUZZ_CHECK(kovra::RunKovra(board.platform, args) == kovra::kExitNormal);
  CheckAreaLists(board);
  CheckUploads(board);
  CheckNoStrayFiles(board);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string list(reinterpret_cast<const char*>(data), size);
  SortOnce(list, {"/BATCH"});
  SortOnce(list, {"/BATCH", "/R-"});
  return 0;
}
