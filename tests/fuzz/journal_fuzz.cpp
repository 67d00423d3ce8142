// An area's journal on any bytes, and the recovery that obeys it. With an even first byte the
// rest is the journal file as it is, for the framing, the checksums and the header; with an odd
// one the rest is cut into records, each framed and checksummed behind this board's own header,
// so that the steps' decoding and the recovery's checks are reached rather than a checksum that
// does not match. Whatever the journal says, the next run of a killed board must not crash,
// touch nothing outside the board and lose no upload; what the reader takes from the journal
// reads the same again from its whole records alone.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/crc.h"
#include "run/driver.h"
#include "run/journal.h"
#include "run/listformat.h"
#include "support/fakes.h"
#include "support/lines.h"

namespace {

using kovra::testing::FakeBoard;
using kovra::testing::Lines;

struct Killed {};

const kovra::JournalBinding kBinding{"/board/KOVRA.CFG", "/board/UP/FILES.LST"};
const char* const kUploads[] = {"A.ZIP", "B.ZIP", "C.ZIP"};

std::string Entry(const std::string& name, const std::string& description) {
  std::string line = name;
  line.resize(34, ' ');
  return kovra::MakeRecord(line + description);
}

// An upload area whose run was killed as it began to read its renamed list, beside files that
// belong to nobody's board.
struct KilledBoard : FakeBoard {
  KilledBoard() {
    for (const char* dir : {"UP", "GAMES", "UTILS", "KEYS"}) host.AddDirectory(dir);
    host.AddFile("KOVRA.CFG", Lines({"#UP", "#UP\\FILES.LST", "GAMES", "GAMES\\FILES.LST",
                                     "KEYS\\GAMES.KEY", "UTILS", "UTILS\\FILES.LST",
                                     "KEYS\\UTILS.KEY", "UP", "UP\\LOCAL.LST", "KEYS\\SYSOP.KEY"}));
    host.AddFile("KEYS/GAMES.KEY", Lines({"GAME", "ARCADE"}));
    host.AddFile("KEYS/UTILS.KEY", Lines({"DISK", "BACKUP"}));
    host.AddFile("KEYS/SYSOP.KEY", Lines({"SYSOP"}));
    host.AddFile("UP/FILES.LST", Entry("A.ZIP", "Disk backup") + Entry("B.ZIP", "Arcade game") +
                                     Entry("C.ZIP", "Something else"));
    for (const char* name : kUploads) host.AddFile(std::string("UP/") + name, Bytes(name));
    host.AddFile("/outside/victim", "root's file");
    host.AddFile("/outside/x.zip", "an outside archive");
    host.hook = [](const std::string& op, const std::string& path) {
      if (op == "open" && path == "UP/temp.kvr") throw Killed{};
    };
    try {
      Sort();
    } catch (const Killed&) {
    }
    host.hook = nullptr;
    std::vector<std::string> names = host.List("kovra.state");
    FUZZ_CHECK(names.size() == 1);
    journal = "kovra.state/" + names.front();
  }
  static std::string Bytes(const std::string& name) { return "bytes of " + name; }
  int Sort() { return kovra::RunKovra(platform, {"/BATCH", "/R-", "/Z-"}); }
  std::map<std::string, std::string> Outside() const {
    std::map<std::string, std::string> out;
    for (const auto& [path, bytes] : host.Snapshot())
      if (path.rfind("/outside", 0) == 0) out[path] = bytes;
    return out;
  }
  bool Holds(const std::string& bytes) const {
    for (const auto& [path, b] : host.Snapshot())
      if (b == bytes && path.rfind("/outside", 0) != 0) return true;
    return false;
  }
  std::string journal;
};

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One record as the journal frames it: magic, type, length, payload, CRC-32 of type to payload.
std::string Framed(char type, std::string_view payload) {
  std::string body(1, type);
  PutU32(body, static_cast<uint32_t>(payload.size()));
  body += payload;
  std::string record = "KJ" + body;
  PutU32(record, kovra::Crc32(body));
  return record;
}

// The input after its first byte as records: a type byte (intent, done step, list mark or any
// other), a length byte, then that many bytes of payload (fewer at the end).
std::string AsRecords(std::string_view rest) {
  static const char kTypes[] = {'E', 'D', 'M', 'H'};
  std::string records;
  size_t pos = 0;
  while (pos + 2 <= rest.size()) {
    uint8_t selector = static_cast<uint8_t>(rest[pos]);
    char type = selector < 4 * 60 ? kTypes[selector % 4] : static_cast<char>(selector);
    size_t n = std::min<size_t>(static_cast<uint8_t>(rest[pos + 1]), rest.size() - pos - 2);
    records += Framed(type, rest.substr(pos + 2, n));
    pos += 2 + n;
  }
  return records;
}

std::vector<std::string> Encoded(const std::vector<kovra::Intent>& intents) {
  std::vector<std::string> out;
  for (const kovra::Intent& i : intents) out.push_back(kovra::EncodeIntent(i));
  return out;
}

// What the reader takes: bounded by the file, stable when re-encoded, and the same again when
// only its whole records are read.
void CheckReader(kovra::testing::MemoryFileSystem& host, const std::string& path,
                 const std::string& bytes) {
  std::string problem;
  std::optional<kovra::JournalContents> j = kovra::ReadJournal(host, path, kBinding, problem);
  if (!j) return;
  FUZZ_CHECK(problem.empty());
  FUZZ_CHECK(j->binding == kBinding);
  FUZZ_CHECK(j->validEnd <= bytes.size());
  FUZZ_CHECK(j->cutShort == (j->validEnd != bytes.size()));
  for (const kovra::Intent& i : j->intents) {
    kovra::Intent again;
    FUZZ_CHECK(kovra::DecodeIntent(kovra::EncodeIntent(i), again));
    FUZZ_CHECK(kovra::EncodeIntent(again) == kovra::EncodeIntent(i));
    FUZZ_CHECK(i.tempStart <= i.tempEnd);
  }
  for (const kovra::ListMark& m : j->marks) FUZZ_CHECK(!m.listHost.empty());
  host.AddFile(path, bytes.substr(0, static_cast<size_t>(j->validEnd)));
  std::optional<kovra::JournalContents> whole = kovra::ReadJournal(host, path, kBinding, problem);
  FUZZ_CHECK(whole && !whole->cutShort);
  FUZZ_CHECK(Encoded(whole->intents) == Encoded(j->intents));
  FUZZ_CHECK(whole->done == j->done);
  FUZZ_CHECK(whole->marks.size() == j->marks.size());
  FUZZ_CHECK(whole->temp == j->temp && whole->resume == j->resume);
  host.AddFile(path, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  KilledBoard b;
  std::string bytes;
  if (input[0] % 2 == 0) {
    bytes = input.substr(1);
  } else {
    // This board's own header, with what it knows of temp.kvr, then the records.
    std::string problem;
    std::optional<kovra::JournalContents> j =
        kovra::ReadJournal(b.host, b.journal, kBinding, problem);
    FUZZ_CHECK(j.has_value());
    { kovra::AreaJournal header(b.host, b.journal, *j); }
    bytes = b.host.Bytes(b.journal) + AsRecords(std::string_view(input).substr(1));
  }
  b.host.AddFile(b.journal, bytes);
  CheckReader(b.host, b.journal, bytes);

  const auto outside = b.Outside();
  int status = b.Sort();
  FUZZ_CHECK(status == kovra::kExitNormal || status == kovra::kExitAborted ||
             status == kovra::kExitFailures);
  FUZZ_CHECK(b.Outside() == outside);
  for (const kovra::testing::DizWrite& w : b.archives.dizWrites)
    FUZZ_CHECK(w.path.rfind("/outside", 0) != 0);
  for (const char* name : kUploads) FUZZ_CHECK(b.Holds(KilledBoard::Bytes(name)));
  return 0;
}
