#include "archive/archive_zipdir.h"

#include <algorithm>

#include "archive/archive_common.h"

namespace kovra::archive_internal {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kDataDescriptor = 0x0008;
// A central directory larger than this is left to libzip rather than held in memory.
constexpr uint64_t kMaxDirectory = uint64_t{64} << 20;
constexpr uint64_t kMax16 = 0xFFFF;
constexpr uint64_t kMax32 = 0xFFFFFFFFu;

struct Entry {
  uint64_t local = 0;      // offset of the local header
  uint64_t end = 0;        // past the member's data (its data descriptor not counted)
  uint64_t packed = 0;     // compressed size
  uint64_t original = 0;   // uncompressed size
  size_t offsetField = 0;  // where in `record` the local header's offset is written
  bool offsetIs64 = false;
  uint16_t flags = 0;
  bool diz = false;
  std::string_view record;  // the entry in the central directory
};

// The end of central directory record: the last one that the file's end can hold with its
// comment, preferring one that only a transfer's padding follows.
struct EndFound {
  uint64_t offset = 0;
  uint64_t after = 0;  // the first byte past the record and its comment
  std::string record;
};

std::optional<EndFound> FindEnd(ArchiveReader& in) {
  if (in.Size() < kEndSize) return std::nullopt;
  size_t n = static_cast<size_t>(std::min<uint64_t>(in.Size(), kEndSize + kMax16 + kMaxPadding));
  const uint64_t base = in.Size() - n;
  std::string tail = in.Read(base, n, n);
  std::optional<EndFound> any;
  for (size_t i = n - kEndSize + 1; i-- > 0;) {
    if (Le32(tail, i) != kEndSig) continue;
    size_t after = i + kEndSize + Le16(tail, i + 20);
    if (after > n) continue;
    EndFound found{base + i, base + after, tail.substr(i, after - i)};
    if (IsTransferPadding(std::string_view(tail).substr(after))) return found;
    if (!any) any = found;
  }
  return any;
}

// The 64-bit values of a zip64 extended information field in `extra`, in their order, for the
// fields whose 32-bit (or 16-bit) value is the sentinel; false when the field is missing or short.
bool Zip64Values(std::string_view extra, size_t wanted, std::vector<uint64_t>& values,
                 size_t& firstAt) {
  for (size_t at = 0; at + 4 <= extra.size();) {
    uint16_t id = Le16(extra, at);
    size_t size = Le16(extra, at + 2);
    if (at + 4 + size > extra.size()) return false;
    if (id == kZip64Extra) {
      if (size < wanted * 8) return false;
      for (size_t k = 0; k < wanted; ++k) values.push_back(Le64(extra, at + 4 + k * 8));
      firstAt = at + 4;
      return true;
    }
    at += 4 + size;
  }
  return false;
}

// One central directory entry at `at` of `dir`, or false with `whyNot` set.
bool ParseEntry(std::string_view dir, size_t at, Entry& e, std::string& whyNot) {
  if (dir.size() - at < kCentralSize || Le32(dir, at) != kCentralSig) {
    whyNot = "the central directory does not hold the entries it counts";
    return false;
  }
  const size_t nameLength = Le16(dir, at + 28);
  const size_t extraLength = Le16(dir, at + 30);
  size_t size = kCentralSize + nameLength + extraLength + Le16(dir, at + 32);
  if (dir.size() - at < size) {
    whyNot = "a central directory entry runs past the directory";
    return false;
  }
  e.record = dir.substr(at, size);
  e.flags = Le16(dir, at + 8);
  e.original = Le32(dir, at + 24);
  e.packed = Le32(dir, at + 20);
  e.local = Le32(dir, at + 42);
  e.offsetField = 42;
  uint64_t disk = Le16(dir, at + 34);
  size_t wanted =
      (e.original == kMax32) + (e.packed == kMax32) + (e.local == kMax32) + (disk == kMax16);
  if (wanted > 0) {
    std::vector<uint64_t> v;
    size_t firstAt = 0;
    if (!Zip64Values(e.record.substr(kCentralSize + nameLength, extraLength), wanted, v, firstAt)) {
      whyNot = "a member's zip64 extra field is missing or short";
      return false;
    }
    size_t k = 0;
    if (e.original == kMax32) e.original = v[k++];
    if (e.packed == kMax32) e.packed = v[k++];
    if (e.local == kMax32) {
      e.offsetField = kCentralSize + nameLength + firstAt + 8 * k;
      e.offsetIs64 = true;
      e.local = v[k++];
    }
    if (disk == kMax16) disk = v[k++];
  }
  if (disk != 0) {
    whyNot = "a member lies on another disk";
    return false;
  }
  e.diz = IsDizName(e.record.substr(kCentralSize, nameLength));
  return true;
}

// The central directory's entries, or an empty list with `whyNot` set.
std::vector<Entry> ParseDirectory(std::string_view dir, uint64_t count, std::string& whyNot) {
  std::vector<Entry> entries;
  size_t at = 0;
  for (uint64_t k = 0; k < count; ++k) {
    Entry e;
    if (!ParseEntry(dir, at, e, whyNot)) return {};
    entries.push_back(e);
    at += e.record.size();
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
  if (e.local > limit || limit - e.local < kLocalSize + nameLength) return false;
  uint64_t throughNext = next - e.local + kLocalSize + 256;
  size_t span = throughNext <= ArchiveReader::kReadAhead ? static_cast<size_t>(throughNext)
                                                         : kLocalSize + nameLength;
  std::string h = in.Read(e.local, kLocalSize + nameLength, span);
  if (Le32(h, 0) != kLocalSig || Le16(h, 8) != Le16(c, 10) || Le16(h, 26) != nameLength ||
      std::string_view(h).substr(kLocalSize) != c.substr(kCentralSize, nameLength)) {
    return false;
  }
  const uint16_t extraLength = Le16(h, 28);
  const uint64_t data = e.local + kLocalSize + nameLength + extraLength;
  if (data > limit) return false;
  if (!(e.flags & kDataDescriptor)) {
    uint64_t packed = Le32(h, 18);
    uint64_t original = Le32(h, 22);
    if (packed == kMax32 || original == kMax32) {
      // A local zip64 field holds both sizes, the original first.
      std::vector<uint64_t> v;
      size_t ignored = 0;
      if (!Zip64Values(in.Read(e.local + kLocalSize + nameLength, extraLength), 2, v, ignored))
        return false;
      original = v[0];
      packed = v[1];
    }
    if (Le32(h, 14) != Le32(c, 16) || packed != e.packed || original != e.original) return false;
  }
  if (e.packed > limit - data) return false;
  e.end = data + e.packed;
  return true;
}

// The end records: the classic one, and the zip64 pair before it when there is one.
struct Ends {
  EndFound end;
  std::string zip64;
  uint64_t directoryEnd = 0;  // where the central directory must end: the first end record
  uint64_t count = 0;
  uint64_t dirSize = 0;
  uint64_t dirOffset = 0;
};

Ends ReadEnds(ArchiveReader& in) {
  std::optional<EndFound> found = FindEnd(in);
  if (!found) in.Corrupt("no end of central directory record", in.Size());
  in.RequireOnlyPaddingAfter(found->after);
  Ends ends{*found, {}, found->offset, 0, 0, 0};
  const std::string& end = ends.end.record;
  if (Le16(end, 4) != 0 || Le16(end, 6) != 0 || Le16(end, 8) != Le16(end, 10))
    in.Unsupported("split ZIP archives are not handled");
  ends.count = Le16(end, 10);
  ends.dirSize = Le32(end, 12);
  ends.dirOffset = Le32(end, 16);
  const uint64_t at = found->offset;
  if (at < kZip64LocatorSize || Le32(in.Read(at - kZip64LocatorSize, 4), 0) != kZip64LocatorSig)
    return ends;
  std::string locator = in.Read(at - kZip64LocatorSize, kZip64LocatorSize);
  if (Le32(locator, 4) != 0 || Le32(locator, 16) > 1)
    in.Unsupported("split ZIP archives are not handled");
  // The zip64 end record lies right before its locator; where the locator says it is tells
  // whether the offsets count a stub, which the central directory's place tells again below.
  uint64_t recordAt = at - kZip64LocatorSize;
  if (recordAt < kZip64EndSize) in.Corrupt("no zip64 end record before its locator", recordAt);
  std::string head = in.Read(recordAt - kZip64EndSize, kZip64EndSize);
  uint64_t start = recordAt - kZip64EndSize;
  if (Le32(head, 0) != kZip64EndSig || Le64(head, 4) != kZip64EndSize - 12) {
    // One with extensible data: found through the locator's offset, from its own end.
    uint64_t stated = Le64(locator, 8);
    if (stated >= recordAt || recordAt - stated > kMax16 ||
        Le32(in.Read(stated, 4), 0) != kZip64EndSig ||
        Le64(in.Read(stated + 4, 8), 0) != recordAt - stated - 12) {
      in.Corrupt("no zip64 end record before its locator", recordAt);
    }
    start = stated;
  }
  ends.zip64 = in.Read(start, static_cast<size_t>(recordAt - start));
  const std::string& z = ends.zip64;
  if (Le32(z, 16) != 0 || Le32(z, 20) != 0 || Le64(z, 24) != Le64(z, 32))
    in.Unsupported("split ZIP archives are not handled");
  ends.directoryEnd = start;
  ends.count = Le64(z, 32);
  ends.dirSize = Le64(z, 40);
  ends.dirOffset = Le64(z, 48);
  return ends;
}

// The central directory must end where the end records begin; when it ends that many bytes
// early, a stub stands before the archive that its offsets do not count.
void RequireDirectoryPlace(ArchiveReader& in, const Ends& ends) {
  if (ends.dirSize <= ends.directoryEnd && ends.dirOffset == ends.directoryEnd - ends.dirSize)
    return;
  if (ends.dirSize <= ends.directoryEnd && ends.dirOffset < ends.directoryEnd - ends.dirSize) {
    uint64_t stub = ends.directoryEnd - ends.dirSize - ends.dirOffset;
    uint64_t realDir = ends.dirOffset + stub;
    if (ends.dirSize == 0 || Le32(in.Read(realDir, 4), 0) == kCentralSig) {
      in.Unsupported(Grouped(stub) + (stub == 1 ? " byte" : " bytes") +
                     " before the archive that its offsets do not count");
    }
  }
  in.Corrupt("the central directory is not where the end record says", ends.directoryEnd);
}

void PutAt64(std::string& s, size_t at, uint64_t v) {
  std::string b;
  PutLe64(b, v);
  s.replace(at, 8, b);
}
void PutAt32(std::string& s, size_t at, uint32_t v) {
  std::string b;
  PutLe32(b, v);
  s.replace(at, 4, b);
}
void PutAt16(std::string& s, size_t at, uint16_t v) {
  std::string b;
  PutLe16(b, v);
  s.replace(at, 2, b);
}

// Sorts the members by place, checks that they do not overlap, and lays out the rewrite: from
// the first FILE_ID.DIZ member on, every other member's bytes move down over the old ones.
void PlaceMembers(ArchiveReader& in, std::vector<Entry>& entries, uint64_t dirOffset,
                  ZipLayout& layout) {
  std::vector<Entry*> byPlace;
  for (Entry& e : entries) byPlace.push_back(&e);
  std::sort(byPlace.begin(), byPlace.end(),
            [](const Entry* a, const Entry* b) { return a->local < b->local; });
  layout.tailOffset = dirOffset;
  layout.directoryOffset = dirOffset;
  std::vector<uint64_t> newOffset(entries.size());
  uint64_t dropped = 0;
  for (size_t i = 0; i < byPlace.size(); ++i) {
    Entry& e = *byPlace[i];
    uint64_t next = i + 1 < byPlace.size() ? byPlace[i + 1]->local : dirOffset;
    if (!CheckLocal(in, e, std::max(next, e.local), dirOffset))
      in.Corrupt("a local header disagrees with the central directory", e.local);
    uint64_t descriptor = (e.flags & kDataDescriptor) ? 12 : 0;
    if (e.end + descriptor > next) in.Corrupt("members overlap", e.local);
    // A member's bytes run to the next one's: its data descriptor goes with it.
    if (e.diz) {
      layout.tailOffset = std::min(layout.tailOffset, e.local);
      dropped += next - e.local;
    } else if (e.local > layout.tailOffset) {
      layout.moved.emplace_back(e.local, next - e.local);
      layout.movedBytes += next - e.local;
    }
    newOffset[static_cast<size_t>(&e - entries.data())] = e.local - dropped;
  }
  for (size_t k = 0; k < entries.size(); ++k) {
    const Entry& e = entries[k];
    if (e.diz) continue;
    std::string record(e.record);
    if (e.offsetIs64)
      PutAt64(record, e.offsetField, newOffset[k]);
    else
      PutAt32(record, e.offsetField, static_cast<uint32_t>(newOffset[k]));
    layout.keptDirectory += record;
    ++layout.keptEntries;
  }
}

std::string Member(const std::string& name, std::string_view data, uint32_t dosTime, bool central,
                   uint64_t localOffset) {
  const bool offset64 = central && localOffset >= kMax32;
  std::string h;
  PutLe32(h, central ? kCentralSig : kLocalSig);
  if (central) PutLe16(h, 20);     // made by: MS-DOS, version 2.0
  PutLe16(h, offset64 ? 45 : 10);  // needed to extract: 1.0, stored; 4.5 for a zip64 field
  PutLe16(h, 0);                   // flags: names in code page 437
  PutLe16(h, 0);                   // method: stored
  PutLe16(h, static_cast<uint16_t>(dosTime & 0xFFFF));
  PutLe16(h, static_cast<uint16_t>(dosTime >> 16));
  PutLe32(h, Crc32(data));
  PutLe32(h, static_cast<uint32_t>(data.size()));
  PutLe32(h, static_cast<uint32_t>(data.size()));
  PutLe16(h, static_cast<uint16_t>(name.size()));
  PutLe16(h, offset64 ? 12 : 0);  // extra field
  if (central) {
    PutLe16(h, 0);     // comment
    PutLe16(h, 0);     // disk
    PutLe16(h, 0);     // internal attributes
    PutLe32(h, 0x20);  // DOS attributes: archive
    PutLe32(h, static_cast<uint32_t>(std::min(localOffset, kMax32)));
  }
  h += name;
  if (offset64) {
    PutLe16(h, kZip64Extra);
    PutLe16(h, 8);
    PutLe64(h, localOffset);
  }
  return h;
}

// The end record, and before it the zip64 pair when the archive had one or its numbers need one.
std::string EndRecords(const ZipLayout& layout, uint64_t entries, uint64_t dirSize,
                       uint64_t dirOffset) {
  const bool zip64 =
      !layout.zip64End.empty() || entries >= kMax16 || dirSize >= kMax32 || dirOffset >= kMax32;
  std::string out;
  if (zip64) {
    std::string z = layout.zip64End;
    if (z.empty()) {
      PutLe32(z, kZip64EndSig);
      PutLe64(z, kZip64EndSize - 12);
      PutLe16(z, 45);  // made by: MS-DOS, version 4.5
      PutLe16(z, 45);  // needed to extract
      z.resize(kZip64EndSize, '\0');
    }
    PutAt64(z, 24, entries);
    PutAt64(z, 32, entries);
    PutAt64(z, 40, dirSize);
    PutAt64(z, 48, dirOffset);
    PutLe32(out, kZip64LocatorSig);
    PutLe32(out, 0);
    PutLe64(out, dirOffset + dirSize);
    PutLe32(out, 1);
    out = z + out;
  }
  std::string end = layout.endRecord;
  auto count = static_cast<uint16_t>(std::min(entries, kMax16));
  PutAt16(end, 8, count);
  PutAt16(end, 10, count);
  PutAt32(end, 12, static_cast<uint32_t>(std::min(dirSize, kMax32)));
  PutAt32(end, 16, static_cast<uint32_t>(std::min(dirOffset, kMax32)));
  return out + end;
}

// The entries of the central directory `dir` that `ends` describe; views into `dir`.
std::vector<Entry> DirectoryEntries(ArchiveReader& in, const Ends& ends, std::string_view dir) {
  // Every entry takes at least its fixed part: a count beyond that is a lie, not a reason to
  // make room for it.
  if (ends.count > dir.size() / kCentralSize + 1)
    in.Corrupt("the central directory does not hold the entries it counts", ends.dirOffset);
  std::string whyNot;
  std::vector<Entry> entries = ParseDirectory(dir, ends.count, whyNot);
  if (!whyNot.empty()) {
    if (whyNot == "a member lies on another disk")
      in.Unsupported("split ZIP archives are not handled");
    in.Corrupt(whyNot, ends.dirOffset);
  }
  return entries;
}

}  // namespace

std::optional<ZipLayout> ReadZipLayout(ArchiveReader& in) {
  Ends ends = ReadEnds(in);
  RequireDirectoryPlace(in, ends);
  if (ends.dirSize > kMaxDirectory) return std::nullopt;
  ZipLayout layout;
  layout.endRecord = ends.end.record;
  layout.zip64End = ends.zip64;
  std::string dir = in.Read(ends.dirOffset, static_cast<size_t>(ends.dirSize));
  std::vector<Entry> entries = DirectoryEntries(in, ends, dir);
  PlaceMembers(in, entries, ends.dirOffset, layout);
  return layout;
}

std::vector<ZipMember> ReadZipDirectory(ArchiveReader& in) {
  Ends ends = ReadEnds(in);
  RequireDirectoryPlace(in, ends);
  if (ends.dirSize > kMaxDirectory) in.Unsupported("its central directory is over 64 MiB");
  std::string dir = in.Read(ends.dirOffset, static_cast<size_t>(ends.dirSize));
  std::vector<ZipMember> members;
  for (const Entry& e : DirectoryEntries(in, ends, dir)) {
    members.push_back({std::string(e.record.substr(kCentralSize, Le16(e.record, 28))), e.local,
                       e.packed, e.original, Le16(e.record, 10), e.flags, Le32(e.record, 16)});
  }
  return members;
}

std::string ZipTail(const ZipLayout& layout, std::string_view diz, uint32_t dosTime) {
  const std::string name(kDizName);
  const uint64_t at = layout.DizOffset();
  std::string tail = Member(name, diz, dosTime, false, 0) + std::string(diz);
  uint64_t dirOffset = at + tail.size();
  std::string dir = layout.keptDirectory + Member(name, diz, dosTime, true, at);
  return tail + dir + EndRecords(layout, layout.keptEntries + 1, dir.size(), dirOffset);
}

std::string ZipArchive(const std::string& name, std::string_view data, uint32_t dosTime) {
  std::string local = Member(name, data, dosTime, false, 0) + std::string(data);
  std::string central = Member(name, data, dosTime, true, 0);
  ZipLayout empty;
  PutLe32(empty.endRecord, kEndSig);
  empty.endRecord.resize(kEndSize, '\0');
  return local + central + EndRecords(empty, 1, central.size(), local.size());
}

}  // namespace kovra::archive_internal
