/*
 * Reads the FILE_ID.DIZ out of a ZIP, ARJ, LHA or PAK archive and returns its unpacked text.
 * ReadDiz opens the archive and picks the finder for its kind; the finder walks the headers to the
 * first member of that name and describes it in a DizMember. Unpack then works from that
 * description alone: it limits the sizes, reads and unpacks the bytes and compares the checksum,
 * whatever the kind. An archive without the member gives nullopt, while damage or a member that
 * cannot be unpacked throws.
 */
#include "archive/archive_diz.h"

#include <zlib.h>

#include "archive/archive_common.h"
#include "archive/archive_lzh.h"
#include "archive/archive_reader.h"
#include "archive/archive_zipdir.h"

namespace kovra {

namespace {

using namespace archive_internal;

// How the member's bytes are packed, as far as this reader unpacks them.
enum class Packing { Stored, Deflated, Lzh, Unknown };

// Where an archive keeps its FILE_ID.DIZ and how to check it.
struct DizMember {
  // Stays Unknown unless a finder recognises the method; Unpack then refuses the member and names
  // `method`.
  Packing packing = Packing::Unknown;
  std::string method;  // the method's own name, for the message about one not read
  uint64_t data = 0;   // offset of the packed bytes
  uint64_t packed = 0;
  uint64_t original = 0;
  unsigned lzhPositionCodes = 0;
  unsigned lzhPositionBits = 0;
  bool crc16 = false;  // LHA and PAK check with CRC-16, ZIP and ARJ with CRC-32
  uint32_t crc = 0;
};

// The DamagedArchive about a FILE_ID.DIZ that the archive holds but that is not read.
[[noreturn]] void NotRead(const std::string& path, const std::string& why) {
  Damaged("cannot read FILE_ID.DIZ of", path, why);
}

// Takes sizes, CRC and method from the directory entry, since a local header may leave sizes and
// CRC zero when they follow the data. The first entry of the name wins.
std::optional<DizMember> FindZip(ArchiveReader& in) {
  for (const ZipMember& m : ReadZipDirectory(in)) {
    if (!IsDizName(m.name)) continue;
    std::string h = in.Read(m.local, 30);
    if (Le32(h, 0) != 0x04034b50) in.Corrupt("no local header where the directory says", m.local);
    DizMember d;
    // The name and extra field are measured in the local header, as their lengths there may differ
    // from the directory's. With the header at 1000, a name of 11 and an extra field of 28, the
    // data starts at 1069.
    d.data = m.local + 30 + Le16(h, 26) + Le16(h, 28);
    d.packed = m.packed;
    d.original = m.original;
    d.crc = m.crc;
    d.method = "ZIP method " + std::to_string(m.method);
    if (m.flags & 0x0001) NotRead(in.Path(), "it is encrypted");
    d.packing = m.method == 0   ? Packing::Stored
                : m.method == 8 ? Packing::Deflated
                                : Packing::Unknown;
    return d;
  }
  return std::nullopt;
}

// One ARJ header block at `pos`: its basic header, and `pos` moved past its extended headers.
// False at the end-of-archive header.
bool ArjBlock(ArchiveReader& in, uint64_t& pos, std::string& basic) {
  std::string head = in.Read(pos, 4);
  if (static_cast<uint8_t>(head[0]) != 0x60 || static_cast<uint8_t>(head[1]) != 0xEA)
    in.Corrupt("no header id 60 EA", pos);
  uint16_t size = Le16(head, 2);
  if (size == 0) return false;
  if (size > 2600) in.Corrupt("basic header size " + std::to_string(size) + " is over 2600", pos);
  basic = in.Read(pos + 4, size);
  // The checksum is compared before any field of the header is used, and the first header size is
  // then held to at least 30, so callers can read the fixed fields up to byte 29 without checking
  // the length again.
  if (Le32(in.Read(pos + 4 + size, 4), 0) != Crc32(basic)) in.Corrupt("bad header checksum", pos);
  if (static_cast<uint8_t>(basic[0]) < 30 || static_cast<uint8_t>(basic[0]) > size)
    in.Corrupt("bad first header size", pos + 4);
  pos += 4 + size + 4;
  // Each extended header is a size of 2 bytes, its data and a CRC of 4, so one of 10 bytes moves
  // `pos` by 16. A size of zero ends the list, and its own 2 bytes are stepped over afterwards.
  for (uint16_t ext; (ext = Le16(in.Read(pos, 2), 0)) != 0;) pos += 2 + ext + 4;
  pos += 2;
  return true;
}

// Relies on ArjBlock leaving `pos` at the first byte of the member's data: that is the offset
// stored on a match, and the place from which the packed size leads to the next header.
std::optional<DizMember> FindArj(ArchiveReader& in) {
  uint64_t pos = 0;
  std::string basic;
  if (!ArjBlock(in, pos, basic) || static_cast<uint8_t>(basic[6]) != 2)
    in.Corrupt("no main header", 0);
  while (ArjBlock(in, pos, basic)) {
    const size_t nameAt = static_cast<uint8_t>(basic[0]);
    const size_t nul = basic.find('\0', nameAt);
    if (nul == std::string::npos) in.Corrupt("file name is not terminated", pos);
    const uint64_t packed = Le32(basic, 12);
    const auto type = static_cast<uint8_t>(basic[6]);
    // Only binary and text members count; a directory or volume label of the same name is passed
    // over.
    if ((type == 0 || type == 1) &&
        IsDizName(std::string_view(basic).substr(nameAt, nul - nameAt))) {
      const auto method = static_cast<uint8_t>(basic[5]);
      if (static_cast<uint8_t>(basic[4]) & 0x01) NotRead(in.Path(), "it is garbled");
      DizMember d;
      d.packing = method == 0 ? Packing::Stored : method <= 3 ? Packing::Lzh : Packing::Unknown;
      d.method = "ARJ method " + std::to_string(method);
      d.data = pos;
      d.packed = packed;
      d.original = Le32(basic, 16);
      d.lzhPositionCodes = 17;
      d.lzhPositionBits = 5;
      d.crc = Le32(basic, 20);
      return d;
    }
    in.RequireRange(pos, packed, "member data");
    pos += packed;
  }
  return std::nullopt;
}

// The LHA methods this reader unpacks, with their position codes.
void LhaPacking(DizMember& d) {
  const std::string& m = d.method;
  if (m == "-lh0-" || m == "-lz4-") {
    d.packing = Packing::Stored;
  } else if (m == "-lh4-" || m == "-lh5-" || m == "-lh6-" || m == "-lh7-") {
    d.packing = Packing::Lzh;
    d.lzhPositionCodes = m == "-lh6-" ? 16 : m == "-lh7-" ? 17 : 14;
    d.lzhPositionBits = m == "-lh6-" || m == "-lh7-" ? 5 : 4;
  }
}

// The name of an LHA member, which an extended header may give, and whether one puts it in a
// directory.
struct LhaName {
  std::string name;
  bool inDirectory = false;
};

// Walks the members of header levels 0, 1 and 2, which differ in how they give the header's size,
// the name and the CRC. Each level's branch must leave `d.data` and `d.packed` exact, because the
// next member is found from their sum.
std::optional<DizMember> FindLha(ArchiveReader& in) {
  uint64_t pos = 0;
  while (pos < in.Size()) {
    // Tested before the header is parsed, or trailing ^Z bytes would be reported as a header
    // without a method id.
    if (in.Size() - pos < kMaxPadding &&
        IsTransferPadding(in.Read(pos, static_cast<size_t>(in.Size() - pos))))
      break;
    if (in.Byte(pos) == 0) break;
    std::string fixed = in.Read(pos, 22);
    DizMember d;
    d.method = fixed.substr(2, 5);
    if (d.method[0] != '-' || d.method[4] != '-') in.Corrupt("no method id like -lh0-", pos + 2);
    d.packed = Le32(fixed, 7);
    d.original = Le32(fixed, 11);
    d.crc16 = true;
    LhaName name;
    // Notes what one extended header says of the name: id 0x01 replaces the name from the fixed
    // header, and id 0x02 with content puts the member in a directory, which rules it out as the
    // archive's own description.
    auto extension = [&](std::string_view ext) {
      if (ext.empty()) return;
      if (static_cast<uint8_t>(ext[0]) == 0x01) name.name = std::string(ext.substr(1));
      if (static_cast<uint8_t>(ext[0]) == 0x02 && ext.size() > 1) name.inDirectory = true;
    };
    const auto level = static_cast<uint8_t>(fixed[20]);
    if (level == 0 || level == 1) {
      // The size byte does not count the first two bytes. A level 0 header with a name of 11 holds
      // 33 there, for 22 + 11 + 2 = 35 bytes in all.
      const size_t total = static_cast<uint8_t>(fixed[0]) + 2u;
      if (total < 24) in.Corrupt("header too short", pos);
      std::string h = in.Read(pos, total);
      const size_t nameLength = static_cast<uint8_t>(h[21]);
      // Past the name come 2 bytes of CRC and, at level 1, 3 more that end in the size of the
      // first extended header.
      if (total < 22 + nameLength + 2 + (level == 1 ? 3u : 0u))
        in.Corrupt("header too short for its file name", pos);
      name.name = h.substr(22, nameLength);
      d.crc = Le16(h, 22 + nameLength);
      d.data = pos + total;
      if (level == 1) {
        uint64_t extBytes = 0;
        for (uint16_t next = Le16(h, total - 2); next != 0;) {
          if (next < 3) in.Corrupt("extended header too short", d.data);
          std::string ext = in.Read(d.data, next);
          // The last 2 bytes of each extended header are the size of the next one, so they are cut
          // off here: a size of 14 leaves the id and a name of 11.
          extension(std::string_view(ext).substr(0, next - 2u));
          d.data += next;
          extBytes += next;
          next = Le16(ext, next - 2u);
        }
        // At level 1 the packed size includes the extended headers. With 500 packed and 20 of
        // those, the data is 480 bytes; a larger sum than the packed size would wrap the unsigned
        // subtraction.
        if (extBytes > d.packed) in.Corrupt("extended headers larger than the member", pos + 7);
        d.packed -= extBytes;
      }
    } else if (level == 2) {
      // At level 2 the size has 16 bits and covers the extended headers too, so the data begins
      // right at `total` and the packed size needs no correction.
      const size_t total = Le16(fixed, 0);
      if (total < 26) in.Corrupt("header too short", pos);
      std::string h = in.Read(pos, total);
      d.crc = Le16(h, 21);
      size_t at = 26;
      for (uint16_t next = Le16(h, 24); next != 0; next = Le16(h, at - 2)) {
        if (next < 3 || next > total - at) in.Corrupt("bad extended header size", pos + at);
        extension(std::string_view(h).substr(at, next - 2u));
        at += next;
      }
      d.data = pos + total;
    } else {
      in.Corrupt("header level " + std::to_string(level) + " is not read", pos + 20);
    }
    in.RequireRange(d.data, d.packed, "member data");
    if (IsDizName(name.name) && !name.inDirectory) {
      LhaPacking(d);
      return d;
    }
    pos = d.data + d.packed;
  }
  return std::nullopt;
}

// Ends at a marker followed by method 0, which closes the archive, or at the first member of the
// name.
std::optional<DizMember> FindPak(ArchiveReader& in) {
  for (uint64_t pos = 0;;) {
    if (in.Byte(pos) != 0x1A) in.Corrupt("no header marker 1A", pos);
    const uint8_t method = in.Byte(pos + 1);
    if (method == 0) return std::nullopt;
    // Method 1 has the short header without an original size, so the packed size serves for both.
    const size_t headerSize = method == 1 ? 25 : 29;
    std::string h = in.Read(pos, headerSize);
    std::string_view field = std::string_view(h).substr(2, 13);
    const size_t nul = field.find('\0');
    if (nul == 0 || nul == std::string_view::npos) in.Corrupt("bad file name", pos + 2);
    DizMember d;
    d.data = pos + headerSize;
    d.packed = Le32(h, 15);
    d.original = method == 1 ? d.packed : Le32(h, 25);
    d.crc16 = true;
    d.crc = Le16(h, 23);
    in.RequireRange(d.data, d.packed, "member data");
    if (IsDizName(field.substr(0, nul))) {
      d.packing = method <= 2 ? Packing::Stored : Packing::Unknown;
      d.method = "PAK method " + std::to_string(method);
      return d;
    }
    pos = d.data + d.packed;
  }
}

// Unpacks in one call into a buffer one byte larger than the stated size. If 100 bytes are stated
// and the stream holds 101, `made` is 101 and the mismatch shows, where an exact buffer could not
// tell how far the data goes on.
std::string Inflate(ArchiveReader& in, const DizMember& d, const std::string& packed) {
  std::string out(static_cast<size_t>(d.original) + 1, '\0');
  z_stream z{};
  // Negative window bits select raw deflate, as ZIP members carry no zlib header or trailer.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
    throw RunError("cannot unpack FILE_ID.DIZ of", in.Path(), "out of memory");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  const size_t made = out.size() - z.avail_out;
  // Must come before the check below, which throws and would leave zlib's state allocated.
  inflateEnd(&z);
  if (status != Z_STREAM_END || made != d.original)
    in.Corrupt("FILE_ID.DIZ does not unpack to its size", d.data);
  out.resize(made);
  return out;
}

// The size limits come first because both sizes are the archive's own claims, and buffers are
// allocated from them.
std::string Unpack(ArchiveReader& in, const DizMember& d) {
  if (d.original > kMaxDizBytes)
    NotRead(in.Path(),
            "it is " + Grouped(d.original) + " bytes, more than " + Grouped(kMaxDizBytes));
  if (d.packing == Packing::Unknown)
    NotRead(in.Path(), "it is packed by " + d.method + ", which is not read here");
  // What packs to more than twice its size (and a little) is no packing of a text.
  if (d.packed > 2 * kMaxDizBytes + 1024)
    NotRead(in.Path(), "it is " + Grouped(d.packed) + " bytes packed, more than " +
                           Grouped(2 * kMaxDizBytes + 1024));
  std::string packed =
      in.Read(d.data, static_cast<size_t>(d.packed), static_cast<size_t>(d.packed));
  std::string text;
  std::string whyNot;
  switch (d.packing) {
    case Packing::Stored:
      if (d.packed != d.original) in.Corrupt("stored member sizes differ", d.data);
      text = std::move(packed);
      break;
    case Packing::Deflated:
      text = Inflate(in, d, packed);
      break;
    case Packing::Lzh:
      if (!LzhUnpack(packed, d.original, d.lzhPositionCodes, d.lzhPositionBits, text, whyNot))
        in.Corrupt("FILE_ID.DIZ does not unpack: " + whyNot, d.data);
      break;
    case Packing::Unknown:
      break;
  }
  // Taken over the unpacked text, so it also catches a stream that unpacks to the right size but
  // the wrong bytes.
  const uint32_t crc = d.crc16 ? Crc16(text) : Crc32(text);
  if (crc != d.crc) in.Corrupt("bad data CRC of FILE_ID.DIZ", d.data);
  return text;
}

}  // namespace

std::optional<std::string> ReadDiz(FileSystem& fs, ArchiveKind kind, const std::string& hostPath) {
  const char* kindName = kind == ArchiveKind::Zip   ? "a ZIP"
                         : kind == ArchiveKind::Arj ? "an ARJ"
                         : kind == ArchiveKind::Lha ? "an LHA"
                                                    : "a PAK";
  // Returns before the file is opened, so `kindName` is not used for this kind.
  if (kind == ArchiveKind::None) return std::nullopt;
  ArchiveReader in(fs, hostPath, kindName);
  in.RequireNotEmpty();
  std::optional<DizMember> member;
  switch (kind) {
    case ArchiveKind::Zip:
      member = FindZip(in);
      break;
    case ArchiveKind::Arj:
      member = FindArj(in);
      break;
    case ArchiveKind::Lha:
      member = FindLha(in);
      break;
    case ArchiveKind::Pak:
      member = FindPak(in);
      break;
    case ArchiveKind::None:
      break;
  }
  if (!member) return std::nullopt;
  return Unpack(in, *member);
}

}  // namespace kovra
