// An area's journal on any bytes, and the recovery that obeys it. With an even first byte the
// rest is the journal file as it is, for the framing, the checksums and the header; with an odd
// one the rest is cut into records, each framed and checksummed behind this board's own header,
// so that the steps' decoding and the recovery's checks are reached rather than a checksum that
// does not match. Whatever the journal says, the next run of a killed board must not crash,
// touch nothing outside the board and lose no upload; what the reader takes from the journal
// reads the same again from its whole records alone. The archives' redo journal, in the same
// framing (or the layout before it), is decoded from the same bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_journal.h"
#include "fuzz/fuzz_check.h"
#include "platform/bytecodec.h"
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
    records += kovra::FrameRecord(type, rest.substr(pos + 2, n));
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

// The archives' redo journal on the same bytes, framed as they are, and as the records of a
// redo journal whose head counts them: what it takes is whole, of one directory, and the same
// again when encoded and read back.
void CheckRedo(std::string_view bytes) {
  using kovra::archive_internal::TailRewrite;
  std::optional<std::vector<TailRewrite>> rewrites = kovra::archive_internal::DecodeJournal(bytes);
  if (!rewrites) return;
  FUZZ_CHECK(!rewrites->empty());
  std::vector<const TailRewrite*> all;
  for (const TailRewrite& r : *rewrites) {
    FUZZ_CHECK(!r.archivePath.empty() && r.oldSize >= r.offset);
    FUZZ_CHECK(r.oldSize - r.offset == r.oldTail.size());
    all.push_back(&r);
  }
  const std::string encoded = kovra::archive_internal::EncodeJournal(all);
  std::optional<std::vector<TailRewrite>> again = kovra::archive_internal::DecodeJournal(encoded);
  FUZZ_CHECK(again && again->size() == rewrites->size());
  std::vector<const TailRewrite*> second;
  for (const TailRewrite& r : *again) second.push_back(&r);
  FUZZ_CHECK(kovra::archive_internal::EncodeJournal(second) == encoded);
}

std::string AsRedoJournal(std::string_view records) {
  uint32_t count = 0;
  size_t pos = 0;
  kovra::FramedRecord r;
  std::string body;
  while (kovra::NextRecord(records, pos, r)) {
    body += kovra::FrameRecord(r.type == 'E' ? 'T' : r.type, r.payload);
    ++count;
  }
  std::string head;
  kovra::PutLe32(head, 4);
  kovra::PutLe32(head, count);
  return kovra::FrameRecord('R', head) + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  KilledBoard b;
  std::string bytes;
  if (input[0] % 2 == 0) {
    bytes = input.substr(1);
    CheckRedo(bytes);
  } else {
    CheckRedo(AsRedoJournal(AsRecords(std::string_view(input).substr(1))));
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
