/*
 * Feeds ListReader from memory through a file that hands out small pieces, and checks that the
 * lines and the offsets after them are the same for each piece size. A case pairs the raw bytes
 * with the lines expected of them, and the loop reads until the reader gives no more, watching the
 * offset grow on the way. A separate table checks which archive kind a file name's extension
 * stands for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "run/listformat.h"
#include "run/scan.h"

namespace kovra {
namespace {

// A file that hands out at most `chunk` bytes per read, so that line ends fall on every place
// of the reader's buffer.
class ChunkedInput : public InputFile {
 public:
  ChunkedInput(std::string bytes, size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  size_t Read(char* buf, size_t n) override {
    // `at_` never passes the size, so the subtraction cannot wrap; at the end it gives 0, and a
    // read of 0 bytes is the end of the file. Six bytes in chunks of 3 come as 3, 3, 0 when the
    // buffer has room.
    size_t got = std::min({n, chunk_, bytes_.size() - at_});
    std::memcpy(buf, bytes_.data() + at_, got);
    at_ += got;
    return got;
  }
  size_t ReadAt(uint64_t offset, char* buf, size_t n) override {
    // An offset past the end is pulled back to the size, so the next subtraction gives 0 bytes
    // instead of wrapping.
    size_t from = std::min(static_cast<size_t>(offset), bytes_.size());
    size_t got = std::min(n, bytes_.size() - from);
    std::memcpy(buf, bytes_.data() + from, got);
    return got;
  }
  FileStat Stat() override {
    FileStat st;
    st.kind = FileKind::Regular;
    st.size = bytes_.size();
    return st;
  }

 private:
  std::string bytes_;
  size_t chunk_;
  // Where the next Read begins; ReadAt leaves it alone.
  size_t at_ = 0;
};

struct ReadCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
};

class ListReaderTest : public ::testing::TestWithParam<ReadCase> {};

// The lines, and where the reading ends: the same whatever the reads hand out.
TEST_P(ListReaderTest, LinesAndOffsetsWhateverTheReadsHandOut) {
  const ReadCase& c = GetParam();
  // Chunks of 1 split every CR LF between two reads; even 65536 needs two for the line of 70000.
  for (size_t chunk : {1, 2, 3, 7, 65536}) {
    ListReader reader(std::make_unique<ChunkedInput>(c.bytes, chunk));
    std::vector<std::string> lines;
    std::string line;
    uint64_t consumed = 0;
    while (reader.Next(line)) {
      lines.push_back(line);
      // An empty line must move the offset too, as its line end takes at least a byte.
      ASSERT_GT(reader.Offset(), consumed) << "chunk " << chunk;
      consumed = reader.Offset();
    }
    // Every line end is taken with its line; a closing Ctrl-Z is left.
    EXPECT_EQ(consumed, c.bytes.size() - c.bytes.ends_with('\x1a')) << "chunk " << chunk;
    EXPECT_EQ(lines, c.lines) << "chunk " << chunk;
  }
}

// In CrBeforeCrLf the first CR ends "A" and the CR LF after it ends an empty line. LF then CR is
// no pair, so it ends two lines. CtrlZClosesTheList has 4 bytes and ends at offset 3.
INSTANTIATE_TEST_SUITE_P(Cases, ListReaderTest,
                         ::testing::Values(ReadCase{"CrLf", "A\r\nB\r\n", {"A", "B"}},
                                           ReadCase{"LfOnly", "A\nB\n", {"A", "B"}},
                                           ReadCase{"CrOnly", "A\rB\r", {"A", "B"}},
                                           ReadCase{"NoEndOnTheLastLine", "A\r\nB", {"A", "B"}},
                                           ReadCase{"CrBeforeCrLf", "A\r\r\nB", {"A", "", "B"}},
                                           ReadCase{"LfThenCr", "\n\r", {"", ""}},
                                           ReadCase{"CrLfAfterLf", "A\n\r\nB\r\n", {"A", "", "B"}},
                                           ReadCase{"CtrlZClosesTheList", "A\r\n\x1a", {"A"}},
                                           ReadCase{"LongLine",
                                                    std::string(70000, 'x') + "\r\nB",
                                                    {std::string(70000, 'x'), "B"}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ArchiveKindOfTest, ExtensionInAnyCase) {
  // The extension must match whole and follow a dot: ZIPX, "zip" and GAMEZIP are no archives.
  const std::pair<const char*, ArchiveKind> cases[] = {
      {"GAME.ZIP", ArchiveKind::Zip}, {"game.zip", ArchiveKind::Zip},
      {"Game.Zip", ArchiveKind::Zip}, {"tool.arj", ArchiveKind::Arj},
      {"OLD.Pak", ArchiveKind::Pak},  {"a.lhz", ArchiveKind::Lha},
      {"a.LzH", ArchiveKind::Lha},    {"NOTE.TXT", ArchiveKind::None},
      {"zip", ArchiveKind::None},     {"GAME.ZIPX", ArchiveKind::None},
      {"GAMEZIP", ArchiveKind::None}};
  for (const auto& [name, kind] : cases) EXPECT_EQ(ArchiveKindOf(name), kind) << name;
}

}  // namespace
}  // namespace kovra
