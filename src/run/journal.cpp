#include "run/journal.h"

#include <algorithm>

#include "platform/bytecodec.h"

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

std::string MarkPayload(const ListMark& m) {
  std::string p;
  PutString(p, m.listHost);
  PutLe64(p, m.length);
  PutId(p, m.id);
  return p;
}

}  // namespace

std::string EncodeIntent(const Intent& i) {
  std::string p;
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

AreaJournal::AreaJournal(FileSystem& fs, std::string host, const JournalContents& state,
                         Start start)
    : fs_(fs), host_(std::move(host)), header_(state) {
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

void AreaJournal::WriteHeader() {
  std::string header = FrameRecord(kHeaderType, HeaderPayload(header_));
  file_->WriteAt(0, header);
  end_ = std::max<uint64_t>(end_, header.size());
}

void AreaJournal::Record(const Intent& intent) {
  std::string records = std::move(done_);
  done_.clear();
  const ListAppend& a = intent.append;
  if (!a.listHost.empty() && !a.bytes.empty() && appended_.insert(a.listHost).second) {
    auto mark = [&](const std::string& list, uint64_t length, const FileStat& st) {
      records += FrameRecord(kMarkType, MarkPayload(ListMark{list, length, FileId::Of(st)}));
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
  records += FrameRecord(kIntentType, EncodeIntent(intent));
  file_->WriteAt(end_, records);
  end_ += records.size();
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
  std::string p;
  PutLe64(p, seq);
  p += static_cast<char>(step);
  done_ += FrameRecord(kDoneType, p);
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
  if (!done_.empty()) {
    file_->WriteAt(end_, done_);
    end_ += done_.size();
    done_.clear();
  }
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
  std::string records = std::move(done_);
  done_.clear();
  for (const auto& at : marked_)
    records += FrameRecord(kMarkType, MarkPayload(ListMark{at.first, kReleasedMark, {}}));
  file_->WriteAt(end_, records);
  end_ += records.size();
  file_->Sync();
  ForgetMarks();
}

void AreaJournal::Checkpoint(uint64_t resume, const std::vector<Intent>& carried) {
  header_.resume = resume;
  done_.clear();
  // The records after the new header are cut off only once it is in place.
  std::string header = FrameRecord(kHeaderType, HeaderPayload(header_));
  file_->WriteAt(0, header);
  file_->Truncate(header.size());
  end_ = header.size();
  ForgetMarks();  // they went with the records
  std::string records;
  for (const Intent& i : carried) records += FrameRecord(kIntentType, EncodeIntent(i));
  if (records.empty()) return;
  file_->WriteAt(end_, records);
  end_ += records.size();
}

}  // namespace kovra
