// The FILE_ID.DIZ reader on any bytes, taken as an archive of every kind, and the LZH unpacker on
// them as a packed stream. The reader answers with a description of at most kMaxDizBytes or
// refuses with RunError, and never changes the file; the unpacker gives exactly the size asked
// for or says why not.
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/archive_diz.h"
#include "archive/archive_lzh.h"
#include "fuzz/fuzz_check.h"
#include "platform/runerror.h"
#include "support/fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  testing::MemoryFileSystem fs;
  fs.AddFile("UPLOAD", bytes);
  for (ArchiveKind kind :
       {ArchiveKind::Zip, ArchiveKind::Arj, ArchiveKind::Lha, ArchiveKind::Pak}) {
    try {
      std::optional<std::string> diz = ReadDiz(fs, kind, "UPLOAD");
      FUZZ_CHECK(!diz || diz->size() <= kMaxDizBytes);
    } catch (const RunError&) {
    }
    FUZZ_CHECK(fs.Bytes("UPLOAD") == bytes);
  }
  // The stream's first two bytes say how much it unpacks to, as a header would.
  if (size < 2) return 0;
  const uint64_t original = (uint64_t{data[0]} << 8 | data[1]) % (2 * kMaxDizBytes);
  const std::string_view packed = std::string_view(bytes).substr(2);
  for (auto [codes, bits] : {std::pair{14u, 4u}, std::pair{16u, 5u}, std::pair{17u, 5u}}) {
    std::string out, whyNot;
    if (archive_internal::LzhUnpack(packed, original, codes, bits, out, whyNot))
      FUZZ_CHECK(out.size() == original);
    else
      FUZZ_CHECK(!whyNot.empty());
  }
  return 0;
}
