/*
 * Frames payloads as checksummed records and reads them back one at a time. BeginRecord writes a
 * zero length that EndRecord fills in from how far the string has grown, so the two must be paired
 * on the same string.
 */
#include "platform/bytecodec.h"

#include "platform/crc.h"

namespace kovra {

size_t BeginRecord(std::string& out, char type) {
  size_t begun = out.size();
  out += kRecordMagic;
  out += type;
  PutLe32(out, 0);  // the length, once the payload is known
  return begun;
}

void EndRecord(std::string& out, size_t begun) {
  const size_t length = out.size() - begun - kRecordHead;
  StoreLe32(out.data() + begun + kRecordMagic.size() + 1, static_cast<uint32_t>(length));
  std::string_view checked(out.data() + begun + kRecordMagic.size(), 1 + 4 + length);
  PutLe32(out, Crc32(checked));
}

std::string FrameRecord(char type, std::string_view payload) {
  std::string record;
  record.reserve(kRecordOverhead + payload.size());
  size_t begun = BeginRecord(record, type);
  record += payload;
  EndRecord(record, begun);
  return record;
}

bool NextRecord(std::string_view all, size_t& pos, FramedRecord& record) {
  // pos is compared first, as the subtraction would wrap for one past the end.
  if (pos > all.size() || all.size() - pos < kRecordOverhead ||
      all.substr(pos, kRecordMagic.size()) != kRecordMagic)
    return false;
  const size_t checkedAt = pos + kRecordMagic.size();
  const uint64_t length = Le32(all, checkedAt + 1);
  // The subtraction cannot wrap, since kRecordOverhead bytes are known to remain: with 20 left, a
  // length of 9 is accepted and 10 refused.
  if (length > all.size() - pos - kRecordOverhead) return false;
  std::string_view checked = all.substr(checkedAt, 1 + 4 + static_cast<size_t>(length));
  if (Le32(all, checkedAt + checked.size()) != Crc32(checked)) return false;
  record.type = all[checkedAt];
  record.payload = all.substr(pos + kRecordHead, static_cast<size_t>(length));
  // Moved only on success: after false, pos is still where the caller left it.
  pos += kRecordOverhead + static_cast<size_t>(length);
  return true;
}

}  // namespace kovra
