// The configuration reader on any bytes: first the item reader alone, then the same bytes as
// KOVRA.CFG through ReadConfiguration and as a keyword file through LoadKeywords.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "run/config.h"
#include "run/driver.h"
#include "run/listformat.h"
#include "run/report.h"
#include "support/fakes.h"

namespace {

using kovra::testing::FakeBoard;

// Every read makes progress, no item holds a NUL or a Ctrl-Z (the file's end), and a read at the
// end is a run error.
void ReadItems(const std::string& bytes) {
  kovra::testing::MemoryFileSystem host;
  host.AddFile("KOVRA.CFG", bytes);
  kovra::ItemReader reader(host.OpenRead("KOVRA.CFG"), "KOVRA.CFG");
  size_t items = 0, itemBytes = 0;
  while (!reader.AtEndOfFile()) {
    std::string item = reader.ReadItem();
    FUZZ_CHECK(item.find('\0') == std::string::npos);
    FUZZ_CHECK(item.find(kovra::kCtrlZ) == std::string::npos);
    itemBytes += item.size();
    FUZZ_CHECK(++items <= bytes.size());
    FUZZ_CHECK(itemBytes <= bytes.size());
  }
  bool threw = false;
  try {
    reader.ReadItem();
  } catch (const kovra::RunError&) {
    threw = true;
  }
  FUZZ_CHECK(threw);
}

void CheckArea(const std::string& directory, const std::string& listFile) {
  FUZZ_CHECK(!directory.empty() && directory.back() == '\\' && directory.size() <= 40);
  FUZZ_CHECK(listFile.size() <= 39);
}

// The tables stay within their limits whatever the file holds.
void ReadTables(const std::string& bytes) {
  FakeBoard board;
  board.host.AddFile("KOVRA.CFG", bytes);
  kovra::Run run(board.platform, &board.batchView);
  try {
    kovra::ReadConfiguration(run);
  } catch (const kovra::AbortRun&) {
    return;
  }
  FUZZ_CHECK(!run.sources.empty() && run.sources.size() <= kovra::kMaxSourceAreas);
  FUZZ_CHECK(!run.dests.empty() && run.dests.size() <= kovra::kMaxDestAreas);
  for (const kovra::SourceArea& a : run.sources) {
    CheckArea(a.directory, a.listFile);
    FUZZ_CHECK(a.listFile.starts_with(a.listDirectory));
    FUZZ_CHECK(a.listDirectory.empty() || a.listDirectory.back() == '\\');
  }
  for (const kovra::DestArea& a : run.dests) {
    CheckArea(a.directory, a.listFile);
    FUZZ_CHECK(a.keywordFile.size() <= 39);
  }
}

// The bytes as the keyword file of a one-area board: at most 400 keywords, counted as stored.
void LoadKeywordFile(const std::string& bytes) {
  FakeBoard board;
  board.host.AddDirectory("UP");
  board.host.AddFile("KOVRA.CFG",
                     "#UP\r\n#UP\\FILES.LST\r\nAREA\r\nAREA\\FILES.LST\r\nAREA.KEY\r\n");
  board.host.AddFile("AREA.KEY", bytes);
  kovra::Run run(board.platform, &board.batchView);
  try {
    kovra::ReadConfiguration(run);
    kovra::LoadKeywords(run);
  } catch (const kovra::AbortRun&) {
    return;
  }
  FUZZ_CHECK(run.dests.size() == 1);
  const kovra::DestArea& area = run.dests.front();
  FUZZ_CHECK(area.keywords.size() <= kovra::kMaxKeywords);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  ReadItems(bytes);
  ReadTables(bytes);
  LoadKeywordFile(bytes);
  return 0;
}
