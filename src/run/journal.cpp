#include "run/journal.h"

#include <algorithm>

#include "platform/bytecodec.h"
#include "platform/crc.h"
#include "platform/runerror.h"

namespace kovra {

namespace {

constexpr uint32_t kVersion = 2;
constexpr char kHeaderType = 'H';
constexpr char kIntentType = 'E';
constexpr char kDoneType = 'D';
constexpr char kMarkType = 'M';

void PutId(std::string& out, const FileId& id) {
  PutLe64(out, id.device);
  PutLe64(out, id.inode);
}

FileId TakeId(FieldReader& f) {
  FileId id;
  id.device = f.U64();
  id.inode = f.U64();
  return id;
}

std::string HeaderPayload(const JournalContents& h) {
  std::string p;
  PutLe32(p, kVersion);
  PutString(p, h.binding.configuration);
  PutString(p, h.binding.list);
  PutId(p, h.temp);
  PutLe64(p, h.resume);
  PutId(p, h.stoppedNew);
  PutId(p, h.stoppedOld);
  PutId(p, h.backup);
  p += static_cast<char>(h.uncertain ? 1 : 0);
  return p;
}

bool DecodeHeader(std::string_view payload, JournalContents& h) {
  FieldReader f(payload);
  uint32_t version = f.U32();
  h.binding.configuration = f.String();
  h.binding.list = f.String();
  h.temp = TakeId(f);
  h.resume = f.U64();
  h.stoppedNew = TakeId(f);
  h.stoppedOld = TakeId(f);
  h.backup = TakeId(f);
  h.uncertain = f.U8() != 0;
  return f.Complete() && version == kVersion;
}

// How a record put together is ended: EndRecord, or EndUnchecked for a record held in memory.
using RecordEnd = void (*)(std::string& out, size_t begun);

// Ends a record as EndRecord does, but for its check, which stays zero until Check computes it:
// a record that is never written costs no check.
void EndUnchecked(std::string& out, size_t begun) {
  const size_t length = out.size() - begun - kRecordHead;
  StoreLe32(out.data() + begun + kRecordMagic.size() + 1, static_cast<uint32_t>(length));
  PutLe32(out, 0);
}

// Computes the checks of the records that EndUnchecked ended.
void Check(std::string& records) {
  for (size_t pos = 0; pos < records.size();) {
    const size_t checkedAt = pos + kRecordMagic.size();
    const size_t length = Le32(records, checkedAt + 1);
    std::string_view checked(records.data() + checkedAt, 1 + 4 + length);
    StoreLe32(records.data() + checkedAt + checked.size(), Crc32(checked));
    pos += kRecordOverhead + length;
  }
}

void PutMark(std::string& out, const ListMark& m, RecordEnd end = EndRecord) {
  size_t begun = BeginRecord(out, kMarkType);
  PutString(out, m.listHost);
  PutLe64(out, m.length);
  PutId(out, m.id);
  end(out, begun);
}

void PutDone(std::string& out, uint64_t seq, DoneStep step, RecordEnd end = EndRecord) {
  size_t begun = BeginRecord(out, kDoneType);
  PutLe64(out, seq);
  out += static_cast<char>(step);
  end(out, begun);
}

// The encoded intent's length, so that it is written into a buffer grown once.
size_t IntentSize(const Intent& i) {
  return 8 + 1 + 8 + 8 + 4 + i.append.listHost.size() + 8 + 4 + i.append.bytes.size() + 1 + 4 +
         i.sourceHost.size() + 4 + i.destHost.size() + 8 + 8 + 16 + 1 + 4 + i.dizHost.size() + 4 +
         i.dizText.size();
}

void PutIntent(std::string& p, const Intent& i) {
  PutLe64(p, i.seq);
  p += static_cast<char>(i.action);
  PutLe64(p, i.tempStart);
  PutLe64(p, i.tempEnd);
  PutString(p, i.append.listHost);
  PutLe64(p, i.append.offset);
  PutString(p, i.append.bytes);
  p += static_cast<char>(i.append.overEndMark ? 1 : 0);
  PutString(p, i.sourceHost);
  PutString(p, i.destHost);
  PutLe64(p, i.sourceSize);
  PutLe64(p, static_cast<uint64_t>(i.sourceMtimeNs));
  PutId(p, i.source);
  p += static_cast<char>(i.dizKind);
  PutString(p, i.dizHost);
  PutString(p, i.dizText);
}

// One intent's record, framed where it is written.
void PutIntentRecord(std::string& out, const Intent& i, RecordEnd end = EndRecord) {
  out.reserve(out.size() + kRecordOverhead + IntentSize(i));
  size_t begun = BeginRecord(out, kIntentType);
  PutIntent(out, i);
  end(out, begun);
}

}  // namespace

std::string EncodeIntent(const Intent& i) {
  std::string p;
  p.reserve(IntentSize(i));
  PutIntent(p, i);
  return p;
}

bool DecodeIntent(std::string_view payload, Intent& i) {
  FieldReader f(payload);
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
  i.source = TakeId(f);
  uint8_t kind = f.U8();
  i.dizHost = f.String();
  i.dizText = f.String();
  if (!f.Complete() || action > static_cast<uint8_t>(Intent::Action::Keep) ||
      kind > static_cast<uint8_t>(ArchiveKind::Lha) || i.tempStart > i.tempEnd)
    return false;
  i.action = static_cast<Intent::Action>(action);
  i.dizKind = static_cast<ArchiveKind>(kind);
  return true;
}

bool JournalContents::IsDone(uint64_t seq, DoneStep step) const {
  return std::find(done.begin(), done.end(), std::make_pair(seq, step)) != done.end();
}

std::optional<JournalContents> ReadJournal(FileSystem& fs, const std::string& host,
                                           const JournalBinding& binding, std::string& problem) {
  problem.clear();
  FileStat st = fs.Stat(host);
  if (st.kind == FileKind::Missing) return std::nullopt;
  if (st.kind != FileKind::Regular) {
    problem = "it is not a regular file";
    return std::nullopt;
  }
  if (st.size > kMaxJournalBytes) {
    problem = "it is larger than any journal of Kovra's";
    return std::nullopt;
  }
  std::string all = ReadWholeFile(fs, host);
  if (all.size() > kMaxJournalBytes) all.resize(kMaxJournalBytes);
  size_t pos = 0;
  FramedRecord record;
  JournalContents j;
  if (!NextRecord(all, pos, record) || record.type != kHeaderType ||
      !DecodeHeader(record.payload, j)) {
    problem = "it is no journal of Kovra's";
    return std::nullopt;
  }
  if (!(j.binding == binding)) {
    problem = "it belongs to the list " + j.binding.list + " of " + j.binding.configuration;
    return std::nullopt;
  }
  j.validEnd = pos;
  while (NextRecord(all, pos, record)) {
    const std::string_view payload = record.payload;
    if (record.type == kIntentType) {
      Intent intent;
      if (!DecodeIntent(payload, intent)) break;
      j.intents.push_back(std::move(intent));
    } else if (record.type == kDoneType) {
      FieldReader d(payload);
      uint64_t seq = d.U64();
      uint8_t step = d.U8();
      if (!d.Complete() || step < 1 || step > 2) break;
      j.done.emplace_back(seq, static_cast<DoneStep>(step));
    } else if (record.type == kMarkType) {
      FieldReader m(payload);
      ListMark mark;
      mark.listHost = m.String();
      mark.length = m.U64();
      mark.id = TakeId(m);
      if (!m.Complete() || mark.listHost.empty()) break;
      j.marks.push_back(std::move(mark));
    } else {
      break;
    }
    j.validEnd = pos;
  }
  j.cutShort = j.validEnd != all.size();
  return j;
}

namespace {

// Empties the buffer of unwritten records however the writing ends: what a failed write held is
// not written again with later records.
struct Emptied {
  std::string& records;
  ~Emptied() { records.clear(); }
};

}  // namespace

AreaJournal::AreaJournal(FileSystem& fs, std::string host, const JournalContents& state,
                         Start start, JournalRecords records)
    : fs_(fs),
      host_(std::move(host)),
      header_(state),
      hold_(records == JournalRecords::HeldUntilClosed) {
  header_.intents.clear();
  header_.done.clear();
  if (start == Start::GoingOn) {
    file_ = fs_.OpenWrite(host_, WriteMode::Existing);
    end_ = state.validEnd;
    file_->Truncate(end_);  // a torn record would hide what follows it
    return;
  }
  // The new header goes over the old one before what follows it is cut off: a cut in between
  // leaves the old header, never an empty file that is no journal at all.
  file_ = fs_.OpenWrite(host_, WriteMode::Update);
  WriteHeader();
  end_ = FrameRecord(kHeaderType, HeaderPayload(header_)).size();
  file_->Truncate(end_);
}

AreaJournal::~AreaJournal() {
  try {
    WriteHeld();
  } catch (const RunError&) {
    // Only a dry run holds records, and nothing after it reads its journal but its own steps.
  }
}

void AreaJournal::WriteHeld() {
  if (held_.empty()) return;
  Emptied emptied{held_};
  Check(held_);
  file_->WriteAt(end_, held_);
  end_ += held_.size();
}

void AreaJournal::WriteHeader() {
  std::string header = FrameRecord(kHeaderType, HeaderPayload(header_));
  file_->WriteAt(0, header);
  end_ = std::max<uint64_t>(end_, header.size());
}

void AreaJournal::WriteOut() {
  file_->WriteAt(end_, unwritten_);
  end_ += unwritten_.size();
  unwritten_.clear();  // its capacity stays for the next records
}

void AreaJournal::Record(const Intent& intent) {
  // The finished steps go first, in the buffer they wait in.
  std::string& records = unwritten_;
  Emptied emptied{records};
  const ListAppend& a = intent.append;
  if (!a.listHost.empty() && !a.bytes.empty() && appended_.insert(a.listHost).second) {
    auto mark = [&](const std::string& list, uint64_t length, const FileStat& st) {
      PutMark(hold_ ? held_ : records, ListMark{list, length, FileId::Of(st)},
              hold_ ? EndUnchecked : EndRecord);
      marked_[list] = length;  // written now, even if its sync fails: it may reach the disk
      markUnsynced_ = true;
    };
    if (!batchMarked_) {
      for (const std::string& list : lists_) {
        FileStat st = fs_.Stat(list);
        mark(list, st.kind == FileKind::Regular ? st.size : 0, st);
      }
      batchMarked_ = true;
    }
    // A list unmarked, or changed since its mark (a torn tail cut before the append): its
    // length as the append found it.
    uint64_t length = a.offset + (a.overEndMark ? 1 : 0);
    auto at = marked_.find(a.listHost);
    if (at == marked_.end() || at->second != length) mark(a.listHost, length, fs_.Stat(a.listHost));
  }
  if (hold_) {
    PutIntentRecord(held_, intent, EndUnchecked);
  } else {
    PutIntentRecord(records, intent);
    WriteOut();
  }
  if (!markUnsynced_) return;
  // Without the mark on the disk, a cut that kept some of the bytes but lost the record would
  // leave them in the list, where nothing tells them from entries.
  file_->Sync();
  markUnsynced_ = false;
}

std::vector<std::string> AreaJournal::MarkedLists() const {
  std::vector<std::string> lists;
  for (const auto& at : marked_) lists.push_back(at.first);
  return lists;
}

void AreaJournal::Done(uint64_t seq, DoneStep step) {
  if (hold_) return PutDone(held_, seq, step, EndUnchecked);
  PutDone(unwritten_, seq, step);
}

void AreaJournal::SetFiles(const JournalContents& state) {
  header_.temp = state.temp;
  header_.stoppedNew = state.stoppedNew;
  header_.stoppedOld = state.stoppedOld;
  header_.backup = state.backup;
  header_.uncertain = state.uncertain;
  // The header is the same length whatever it holds, so the new one covers the old exactly.
  WriteHeader();
}

void AreaJournal::Sync() {
  if (!unwritten_.empty()) WriteOut();
  file_->Sync();
  markUnsynced_ = false;
}

void AreaJournal::ForgetMarks() {
  marked_.clear();
  appended_.clear();
  batchMarked_ = false;
  markUnsynced_ = false;
}

void AreaJournal::ReleaseMarks() {
  if (marked_.empty()) return ForgetMarks();
  std::string& records = unwritten_;
  Emptied emptied{records};
  for (const auto& at : marked_) {
    PutMark(hold_ ? held_ : records, ListMark{at.first, kReleasedMark, {}},
            hold_ ? EndUnchecked : EndRecord);
  }
  if (!records.empty()) WriteOut();
  file_->Sync();
  ForgetMarks();
}

void AreaJournal::Checkpoint(uint64_t resume, const std::vector<Intent>& carried) {
  header_.resume = resume;
  unwritten_.clear();
  held_.clear();
  // The records after the new header are cut off only once it is in place.
  std::string header = FrameRecord(kHeaderType, HeaderPayload(header_));
  file_->WriteAt(0, header);
  file_->Truncate(header.size());
  end_ = header.size();
  ForgetMarks();  // they went with the records
  if (carried.empty()) return;
  std::string& records = unwritten_;
  Emptied emptied{records};
  for (const Intent& i : carried) PutIntentRecord(records, i);
  WriteOut();
}

}  // namespace kovra
