#include "run/journal.h"

#include <algorithm>

#include "platform/crc.h"

namespace kovra {

namespace {

constexpr std::string_view kMagic = "KJ";
constexpr uint32_t kVersion = 1;
constexpr char kHeaderType = 'H';
constexpr char kIntentType = 'E';
constexpr char kDoneType = 'D';

void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Reads the fields of a payload in order; any read past its end makes it invalid.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : bytes_(bytes) {}
  uint64_t U64() { return Number(8); }
  uint32_t U32() { return static_cast<uint32_t>(Number(4)); }
  uint8_t U8() { return static_cast<uint8_t>(Number(1)); }
  std::string String() {
    uint32_t n = U32();
    if (!ok_ || n > bytes_.size() - pos_) {
      ok_ = false;
      return "";
    }
    std::string s(bytes_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  bool Complete() const { return ok_ && pos_ == bytes_.size(); }

 private:
  uint64_t Number(size_t n) {
    if (!ok_ || n > bytes_.size() - pos_) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(bytes_[pos_ + i])} << (8 * i);
    pos_ += n;
    return v;
  }

  std::string_view bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};

std::string Frame(char type, std::string_view payload) {
  std::string record(kMagic);
  record += type;
  PutU32(record, static_cast<uint32_t>(payload.size()));
  record += payload;
  PutU32(record, Crc32(record.substr(kMagic.size())));
  return record;
}

// The next record at `pos`: its type and payload; false at the end or at a torn record.
bool NextRecord(std::string_view all, size_t& pos, char& type, std::string_view& payload) {
  constexpr size_t kHead = 2 + 1 + 4;
  if (all.size() - pos < kHead + 4 || all.substr(pos, 2) != kMagic) return false;
  Fields head(all.substr(pos + 3, 4));
  uint32_t n = head.U32();
  if (n > all.size() - pos - kHead - 4) return false;
  std::string_view body = all.substr(pos + 2, 1 + 4 + n);
  Fields crc(all.substr(pos + kHead + n, 4));
  if (crc.U32() != Crc32(body)) return false;
  type = all[pos + 2];
  payload = all.substr(pos + kHead, n);
  pos += kHead + n + 4;
  return true;
}

std::string HeaderPayload(uint64_t device, uint64_t inode, uint64_t resume) {
  std::string p;
  PutU32(p, kVersion);
  PutU64(p, device);
  PutU64(p, inode);
  PutU64(p, resume);
  return p;
}

}  // namespace

std::string EncodeIntent(const Intent& i) {
  std::string p;
  PutU64(p, i.seq);
  p += static_cast<char>(i.action);
  PutU64(p, i.tempStart);
  PutU64(p, i.tempEnd);
  PutString(p, i.append.listHost);
  PutU64(p, i.append.offset);
  PutString(p, i.append.bytes);
  p += static_cast<char>(i.append.overEndMark ? 1 : 0);
  PutString(p, i.sourceHost);
  PutString(p, i.destHost);
  PutU64(p, i.sourceSize);
  PutU64(p, static_cast<uint64_t>(i.sourceMtimeNs));
  p += static_cast<char>(i.dizKind);
  PutString(p, i.dizHost);
  PutString(p, i.dizText);
  return p;
}

bool DecodeIntent(std::string_view payload, Intent& i) {
  Fields f(payload);
  i.seq = f.U64();
  uint8_t action = f.U8();
  i.tempStart = f.U64();
  i.tempEnd = f.U64();
  i.append.listHost = f.String();
  i.append.offset = f.U64();
  i.append.bytes = f.String();
  i.append.overEndMark = f.U8() != 0;
  i.sourceHost = f.String();
  i.destHost = f.String();
  i.sourceSize = f.U64();
  i.sourceMtimeNs = static_cast<int64_t>(f.U64());
  uint8_t kind = f.U8();
  i.dizHost = f.String();
  i.dizText = f.String();
  if (!f.Complete() || action > static_cast<uint8_t>(Intent::Action::Keep) ||
      kind > static_cast<uint8_t>(ArchiveKind::Lha))
    return false;
  i.action = static_cast<Intent::Action>(action);
  i.dizKind = static_cast<ArchiveKind>(kind);
  return true;
}

bool JournalContents::IsDone(uint64_t seq, DoneStep step) const {
  return std::find(done.begin(), done.end(), std::make_pair(seq, step)) != done.end();
}

std::optional<JournalContents> ReadJournal(FileSystem& fs, const std::string& host) {
  if (fs.Kind(host) != FileKind::Regular) return std::nullopt;
  std::string all = ReadWholeFile(fs, host);
  size_t pos = 0;
  char type = 0;
  std::string_view payload;
  if (!NextRecord(all, pos, type, payload) || type != kHeaderType) return std::nullopt;
  Fields h(payload);
  JournalContents j;
  uint32_t version = h.U32();
  j.tempDevice = h.U64();
  j.tempInode = h.U64();
  j.resume = h.U64();
  if (!h.Complete() || version != kVersion) return std::nullopt;
  while (NextRecord(all, pos, type, payload)) {
    if (type == kIntentType) {
      Intent intent;
      if (!DecodeIntent(payload, intent)) break;
      j.intents.push_back(std::move(intent));
    } else if (type == kDoneType) {
      Fields d(payload);
      uint64_t seq = d.U64();
      uint8_t step = d.U8();
      if (!d.Complete()) break;
      j.done.emplace_back(seq, static_cast<DoneStep>(step));
    } else {
      break;
    }
  }
  return j;
}

AreaJournal::AreaJournal(FileSystem& fs, std::string host, const FileStat& temp)
    : fs_(fs), host_(std::move(host)), device_(temp.device), inode_(temp.inode) {
  file_ = fs_.OpenWrite(host_, WriteMode::Truncate);
  WriteHeader();
}

void AreaJournal::WriteHeader() {
  std::string header = Frame(kHeaderType, HeaderPayload(device_, inode_, resume_));
  file_->WriteAt(0, header);
  end_ = header.size();
}

void AreaJournal::Record(const Intent& intent) {
  std::string records = std::move(done_);
  done_.clear();
  records += Frame(kIntentType, EncodeIntent(intent));
  file_->WriteAt(end_, records);
  end_ += records.size();
}

void AreaJournal::Done(uint64_t seq, DoneStep step) {
  std::string p;
  PutU64(p, seq);
  p += static_cast<char>(step);
  done_ += Frame(kDoneType, p);
}

void AreaJournal::Invalidate() noexcept {
  try {
    file_->Truncate(0);
    return;
  } catch (const RunError&) {
  }
  try {
    fs_.Remove(host_);
  } catch (const RunError&) {
  }
}

void AreaJournal::Checkpoint(uint64_t resume) {
  resume_ = resume;
  done_.clear();
  // The header is the same length whatever it holds, so the new one covers the old exactly; the
  // records after it are cut off only once it is in place.
  std::string header = Frame(kHeaderType, HeaderPayload(device_, inode_, resume_));
  file_->WriteAt(0, header);
  file_->Truncate(header.size());
  end_ = header.size();
}

}  // namespace kovra
