#include "archive/archive_zipdir.h"

#include <algorithm>
#include <vector>

#include "archive/archive_common.h"

namespace kovra::archive_internal {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr uint16_t kDataDescriptor = 0x0008;
// A central directory larger than this is left to libzip rather than held in memory.
constexpr uint64_t kMaxDirectory = uint64_t{64} << 20;
// Old FILE_ID.DIZ members at the end of the data are written over only when they are small.
constexpr uint64_t kMaxReclaim = uint64_t{1} << 20;
constexpr uint64_t kMax32 = 0xFFFFFFFFu;

struct Entry {
  uint64_t local = 0;  // offset of the local header
  uint64_t end = 0;    // past the member's data (its data descriptor not counted)
  uint16_t flags = 0;
  bool diz = false;
  std::string_view record;  // the entry in the central directory
};

// The offset of the end record, which must end the file with its comment exactly.
std::optional<uint64_t> FindEnd(ArchiveReader& in, std::string& end) {
  if (in.Size() < kEndSize) return std::nullopt;
  size_t n = static_cast<size_t>(std::min<uint64_t>(in.Size(), kEndSize + 0xFFFF));
  std::string tail = in.Read(in.Size() - n, n);
  for (size_t i = n - kEndSize + 1; i-- > 0;) {
    if (Le32(tail, i) == kEndSig && i + kEndSize + Le16(tail, i + 20) == n) {
      end = tail.substr(i);
      return in.Size() - n + i;
    }
  }
  return std::nullopt;
}

// The central directory's entries, or an empty list with `whyNot` set.
std::vector<Entry> ParseDirectory(std::string_view dir, uint16_t count, std::string& whyNot) {
  std::vector<Entry> entries;
  size_t at = 0;
  for (uint16_t k = 0; k < count; ++k) {
    if (dir.size() - at < kCentralSize || Le32(dir, at) != kCentralSig) {
      whyNot = "the central directory does not hold the entries it counts";
      return {};
    }
    size_t size = kCentralSize + Le16(dir, at + 28) + Le16(dir, at + 30) + Le16(dir, at + 32);
    if (dir.size() - at < size) {
      whyNot = "a central directory entry runs past the directory";
      return {};
    }
    Entry e;
    e.record = dir.substr(at, size);
    e.flags = Le16(dir, at + 8);
    e.local = Le32(dir, at + 42);
    if (Le32(dir, at + 20) == kMax32 || Le32(dir, at + 24) == kMax32 || e.local == kMax32 ||
        Le16(dir, at + 34) != 0) {
      whyNot = "a member needs ZIP64 or lies on another disk";
      return {};
    }
    e.diz = IsDizName(dir.substr(at + kCentralSize, Le16(dir, at + 28)));
    entries.push_back(e);
    at += size;
  }
  if (at != dir.size()) whyNot = "the central directory holds more than its entries";
  return whyNot.empty() ? entries : std::vector<Entry>{};
}

// Checks a member's local header against its directory entry, as libzip's consistency check
// does, and finds where its data ends. The read takes in the next header when it is near, and
// only this one when a large member lies between.
bool CheckLocal(ArchiveReader& in, Entry& e, uint64_t next, uint64_t limit) {
  std::string_view c = e.record;
  uint16_t nameLength = Le16(c, 28);
  if (e.local + kLocalSize + nameLength > limit) return false;
  uint64_t throughNext = next - e.local + kLocalSize + 256;
  size_t span = throughNext <= ArchiveReader::kReadAhead ? static_cast<size_t>(throughNext)
                                                         : kLocalSize + nameLength;
  std::string h = in.Read(e.local, kLocalSize + nameLength, span);
  if (Le32(h, 0) != kLocalSig || Le16(h, 8) != Le16(c, 10) || Le16(h, 26) != nameLength ||
      std::string_view(h).substr(kLocalSize) != c.substr(kCentralSize, nameLength)) {
    return false;
  }
  if (!(e.flags & kDataDescriptor) && (Le32(h, 14) != Le32(c, 16) || Le32(h, 18) != Le32(c, 20)))
    return false;
  e.end = e.local + kLocalSize + nameLength + Le16(h, 28) + Le32(c, 20);
  return e.end <= limit;
}

// False when members overlap; moves `tailOffset` down over FILE_ID.DIZ members that end the
// data. The entries are in the order of their offsets.
bool PlaceMembers(const std::vector<Entry>& entries, uint64_t& tailOffset) {
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    uint64_t descriptor = (entries[i].flags & kDataDescriptor) ? 12 : 0;
    if (entries[i].end + descriptor > entries[i + 1].local) return false;
  }
  for (size_t i = entries.size(); i-- > 0;) {
    const Entry& e = entries[i];
    if (!e.diz || (e.flags & kDataDescriptor) || e.end != tailOffset) break;
    if (tailOffset - e.local > kMaxReclaim) break;
    tailOffset = e.local;
  }
  return true;
}

std::string Member(const std::string& name, std::string_view data, uint32_t dosTime, bool central,
                   uint64_t localOffset) {
  std::string h;
  PutLe32(h, central ? kCentralSig : kLocalSig);
  if (central) PutLe16(h, 20);  // made by: MS-DOS, version 2.0
  PutLe16(h, 10);               // needed to extract: 1.0, stored
  PutLe16(h, 0);                // flags: names in code page 437
  PutLe16(h, 0);                // method: stored
  PutLe16(h, static_cast<uint16_t>(dosTime & 0xFFFF));
  PutLe16(h, static_cast<uint16_t>(dosTime >> 16));
  PutLe32(h, Crc32(data));
  PutLe32(h, static_cast<uint32_t>(data.size()));
  PutLe32(h, static_cast<uint32_t>(data.size()));
  PutLe16(h, static_cast<uint16_t>(name.size()));
  PutLe16(h, 0);  // extra field
  if (central) {
    PutLe16(h, 0);     // comment
    PutLe16(h, 0);     // disk
    PutLe16(h, 0);     // internal attributes
    PutLe32(h, 0x20);  // DOS attributes: archive
    PutLe32(h, static_cast<uint32_t>(localOffset));
  }
  return h + name;
}

std::string EndRecord(std::string record, uint16_t entries, uint64_t dirSize, uint64_t dirOffset) {
  std::string fields;
  PutLe16(fields, entries);
  PutLe16(fields, entries);
  PutLe32(fields, static_cast<uint32_t>(dirSize));
  PutLe32(fields, static_cast<uint32_t>(dirOffset));
  record.replace(8, fields.size(), fields);
  return record;
}

}  // namespace

std::optional<ZipLayout> ReadZipLayout(ArchiveReader& in, std::string& whyNot) {
  ZipLayout layout;
  std::optional<uint64_t> endOffset = FindEnd(in, layout.endRecord);
  if (!endOffset) {
    whyNot = "no end of central directory record ends the file";
    return std::nullopt;
  }
  const std::string& end = layout.endRecord;
  uint16_t count = Le16(end, 10);
  uint64_t dirSize = Le32(end, 12);
  uint64_t dirOffset = Le32(end, 16);
  if (Le16(end, 4) != 0 || Le16(end, 6) != 0 || Le16(end, 8) != count) {
    whyNot = "a split archive";
  } else if (count == 0xFFFF || dirSize == kMax32 || dirOffset == kMax32 ||
             (*endOffset >= 20 && Le32(in.Read(*endOffset - 20, 4), 0) == kZip64LocatorSig)) {
    whyNot = "a ZIP64 archive";
  } else if (dirOffset + dirSize != *endOffset || dirSize > kMaxDirectory) {
    whyNot = "the central directory is not where the end record says";
  }
  if (!whyNot.empty()) return std::nullopt;

  std::string dir = in.Read(dirOffset, static_cast<size_t>(dirSize));
  std::vector<Entry> entries = ParseDirectory(dir, count, whyNot);
  if (!whyNot.empty()) return std::nullopt;
  for (const Entry& e : entries) {
    if (e.diz) continue;
    layout.keptDirectory += e.record;
    ++layout.keptEntries;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.local < b.local; });
  for (size_t i = 0; i < entries.size(); ++i) {
    uint64_t next = i + 1 < entries.size() ? entries[i + 1].local : dirOffset;
    if (!CheckLocal(in, entries[i], std::max(next, entries[i].local), dirOffset)) {
      whyNot = "a local header disagrees with the central directory";
      return std::nullopt;
    }
  }
  layout.tailOffset = dirOffset;
  if (!PlaceMembers(entries, layout.tailOffset)) {
    whyNot = "members overlap";
    return std::nullopt;
  }
  return layout;
}

std::string ZipTail(const ZipLayout& layout, std::string_view diz, uint32_t dosTime) {
  const std::string name(kDizName);
  std::string tail = Member(name, diz, dosTime, false, 0) + std::string(diz);
  uint64_t dirOffset = layout.tailOffset + tail.size();
  std::string dir = layout.keptDirectory + Member(name, diz, dosTime, true, layout.tailOffset);
  return tail + dir +
         EndRecord(layout.endRecord, static_cast<uint16_t>(layout.keptEntries + 1), dir.size(),
                   dirOffset);
}

std::string ZipArchive(const std::string& name, std::string_view data, uint32_t dosTime) {
  std::string local = Member(name, data, dosTime, false, 0) + std::string(data);
  std::string central = Member(name, data, dosTime, true, 0);
  std::string end;
  PutLe32(end, kEndSig);
  end.resize(kEndSize, '\0');
  return local + central + EndRecord(end, 1, central.size(), local.size());
}

}  // namespace kovra::archive_internal
