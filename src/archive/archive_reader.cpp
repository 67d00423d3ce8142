/*
 * Gives the archive walkers checked access to one open file. Headers come through a cached window,
 * while member data is streamed in chunks for the checksums and leaves that window alone. Both
 * paths check the range against the size taken at opening, and failures end in Corrupt or
 * Unsupported, which do not return.
 */
#include "archive/archive_reader.h"

#include <algorithm>

#include "archive/archive_common.h"

namespace kovra::archive_internal {

ArchiveReader::ArchiveReader(FileSystem& fs, const std::string& path, std::string kindName)
    : path_(path), kindName_(std::move(kindName)) {
  RequireRegularFile(fs, path);
  in_ = fs.OpenRead(path);
  stat_ = in_->Stat();
  // Checked again on the open file, since the path may have come to name something else after the
  // first check.
  if (stat_.kind != FileKind::Regular) Fail("cannot open", path, "not a regular file");
}

std::string ArchiveReader::Read(uint64_t offset, size_t n, size_t readAhead) {
  RequireRange(offset, n, "header");
  if (offset < windowOffset_ || offset + n > windowOffset_ + window_.size()) {
    // Asks for the larger size, then shrinks to what arrived: near the end of the file a short
    // window is fine as long as it holds n bytes.
    window_.resize(std::max(n, readAhead));
    window_.resize(in_->ReadAt(offset, window_.data(), window_.size()));
    windowOffset_ = offset;
    if (window_.size() < n) Corrupt("the file ended early", offset + window_.size());
  }
  return window_.substr(static_cast<size_t>(offset - windowOffset_), n);
}

uint8_t ArchiveReader::Byte(uint64_t offset) {
  return static_cast<uint8_t>(Read(offset, 1)[0]);
}

void ArchiveReader::RequireRange(uint64_t offset, uint64_t n, const char* what) {
  // Subtracts rather than adding offset and n, which could wrap around. With 100 bytes, offset 90
  // and n 20, 20 exceeds the 10 left and is refused.
  if (offset > Size() || n > Size() - offset) {
    Corrupt(
        std::string(what) + " runs past the end of the file (" + std::to_string(Size()) + " bytes)",
        offset);
  }
}

template <typename Fn>
void ArchiveReader::ForEachChunk(uint64_t offset, uint64_t n, Fn fn) {
  RequireRange(offset, n, "member data");
  // 150,000 bytes go through as 65,536, 65,536 and 18,928; for n of 0 fn is never called, so a
  // checksum stays 0.
  std::string buf(static_cast<size_t>(std::min<uint64_t>(n, kReadAhead)), '\0');
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    size_t got = in_->ReadAt(offset, buf.data(), want);
    if (got < want) Corrupt("the file ended early", offset + got);
    fn(std::string_view(buf.data(), got));
    offset += got;
    n -= got;
  }
}

uint32_t ArchiveReader::Crc32(uint64_t offset, uint64_t n) {
  uint32_t crc = 0;
  // Each chunk continues from the CRC so far; the qualified name is needed because the member
  // function hides the free one.
  ForEachChunk(offset, n, [&](std::string_view s) { crc = archive_internal::Crc32(s, crc); });
  return crc;
}

uint16_t ArchiveReader::Crc16(uint64_t offset, uint64_t n) {
  uint16_t crc = 0;
  ForEachChunk(offset, n, [&](std::string_view s) { crc = archive_internal::Crc16(s, crc); });
  return crc;
}

void ArchiveReader::RequireNotEmpty() const {
  if (Size() == 0) Damaged("not " + kindName_ + " archive", path_, "empty file");
}

void ArchiveReader::RequireOnlyPaddingAfter(uint64_t end) {
  if (end >= Size()) return;
  uint64_t n = Size() - end;
  // The length is tested first, so a long tail is refused without being read.
  if (n >= kMaxPadding ||
      !IsTransferPadding(Read(end, static_cast<size_t>(n), static_cast<size_t>(n)))) {
    Unsupported(Grouped(n) + (n == 1 ? " byte" : " bytes") + " after the end of the archive");
  }
}

void ArchiveReader::Corrupt(const std::string& why, uint64_t offset) const {
  Damaged("not " + kindName_ + " archive", path_, why + " at offset " + std::to_string(offset));
}

void ArchiveReader::Unsupported(const std::string& why) const {
  Damaged("cannot rewrite", path_, why);
}

}  // namespace kovra::archive_internal
