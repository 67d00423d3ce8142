#include "run/listwriter.h"

#include <algorithm>
#include <set>

#include "platform/killpoint.h"
#include "run/listformat.h"
#include "run/reformat.h"
#include "run/report.h"

namespace kovra {

namespace {

// The append of `bytes` to a list of `length` bytes that ends in `tail` (its last two bytes).
ListAppend AppendAfter(const std::string& listHost, uint64_t length, std::string_view tail,
                       const std::string& bytes) {
  ListAppend a;
  a.listHost = listHost;
  std::string_view lineEnd;
  a.offset = length;
  if (!tail.empty() && tail.back() == kEndOfFileMark) {
    // DOS editors close a text file with Ctrl-Z; what followed it would be hidden from readers.
    a.overEndMark = true;
    a.offset = length - 1;
    if (tail.size() == 2 && tail[0] != '\n') lineEnd = "\r\n";
  } else if (!tail.empty() && tail.back() == '\r') {
    lineEnd = "\n";
  } else if (!tail.empty() && tail.back() != '\n') {
    lineEnd = "\r\n";
  }
  a.bytes.reserve(lineEnd.size() + bytes.size());
  a.bytes += lineEnd;
  a.bytes += bytes;
  return a;
}

std::string TailOf(FileSystem& fs, const std::string& listHost, uint64_t length) {
  return length == 0 ? "" : fs.ReadAt(listHost, length >= 2 ? length - 2 : 0, 2);
}

}  // namespace

bool CutTornTail(FileSystem& fs, const std::string& listHost) {
  FileStat st = fs.Stat(listHost);
  if (st.kind != FileKind::Regular || st.size == 0 || TailOf(fs, listHost, st.size).back() != '\0')
    return false;
  constexpr uint64_t kChunk = 65536;
  // Where the run of NUL bytes at the end begins.
  uint64_t start = st.size;
  for (bool allNul = true; allNul && start > 0;) {
    uint64_t from = start > kChunk ? start - kChunk : 0;
    std::string chunk = fs.ReadAt(listHost, from, static_cast<size_t>(start - from));
    size_t i = chunk.size();
    while (i > 0 && chunk[i - 1] == '\0') --i;
    allNul = i == 0;
    start = from + i;
  }
  // What stands before the NULs on the same line is the start of a torn record.
  uint64_t from = start > kChunk ? start - kChunk : 0;
  std::string before = fs.ReadAt(listHost, from, static_cast<size_t>(start - from));
  size_t lf = before.rfind('\n');
  uint64_t cut = lf == std::string::npos ? start : from + lf + 1;
  fs.OpenWrite(listHost, WriteMode::Existing)->Truncate(cut);
  return true;
}

ListAppend PlanAppend(FileSystem& fs, const std::string& listHost, const std::string& bytes) {
  CutTornTail(fs, listHost);
  FileStat st = fs.Stat(listHost);
  uint64_t length = st.kind == FileKind::Regular ? st.size : 0;
  return AppendAfter(listHost, length, TailOf(fs, listHost, length), bytes);
}

namespace {

void RollBack(FileSystem& fs, const ListAppend& a, bool& rolledBack) {
  try {
    auto out = fs.OpenWrite(a.listHost, WriteMode::Existing);
    out->Truncate(a.offset);
    if (a.overEndMark) out->WriteAt(a.offset, std::string(1, kEndOfFileMark));
    rolledBack = true;
  } catch (const RunError&) {
    rolledBack = false;
  }
}

}  // namespace

void ApplyAppend(FileSystem& fs, const ListAppend& a, bool& rolledBack) {
  rolledBack = true;
  std::unique_ptr<OutputFile> out;
  out = fs.OpenWrite(a.listHost, a.overEndMark ? WriteMode::Update : WriteMode::Append);
  try {
    if (a.overEndMark) {
      out->WriteAt(a.offset, a.bytes);
    } else {
      out->Write(a.bytes);
    }
  } catch (const RunError&) {
    out.reset();
    RollBack(fs, a, rolledBack);
    throw;
  }
  KillPoint("list:appended");
}

void EnsureAppended(FileSystem& fs, const ListAppend& a) {
  CutTornTail(fs, a.listHost);
  FileStat st = fs.Stat(a.listHost);
  if (st.kind == FileKind::Missing && a.offset > 0) {
    // The list was lost (a cut before it reached the disk): the bytes go into it anew.
    size_t text = a.bytes.find_first_not_of("\r\n");
    ListAppend fresh =
        PlanAppend(fs, a.listHost, text == std::string::npos ? a.bytes : a.bytes.substr(text));
    bool rolledBack = true;
    ApplyAppend(fs, fresh, rolledBack);
    return;
  }
  uint64_t length = st.kind == FileKind::Regular ? st.size : 0;
  size_t after = length > a.offset ? static_cast<size_t>(length - a.offset) : 0;
  // Usually the bytes stand right at their offset; more is read only when they do not.
  std::string region =
      after > 0 ? fs.ReadAt(a.listHost, a.offset, std::min(after, a.bytes.size())) : std::string();
  if (region == a.bytes) return;
  bool torn = region.size() == after && a.bytes.compare(0, region.size(), region) == 0;
  bool untouchedMark = a.overEndMark && region == std::string(1, kEndOfFileMark);
  if (length >= a.offset && (torn || untouchedMark)) {
    // What is there is the start of these bytes (or nothing): write them whole in its place.
    auto out = fs.OpenWrite(a.listHost, WriteMode::Update);
    out->Truncate(a.offset);
    out->WriteAt(a.offset, a.bytes);
    return;
  }
  region = fs.ReadAt(a.listHost, a.offset, after);
  if (region.find(a.bytes) != std::string::npos) return;
  // The list changed otherwise since: the bytes go after whatever it ends with now.
  size_t text = a.bytes.find_first_not_of("\r\n");
  ListAppend fresh =
      PlanAppend(fs, a.listHost, text == std::string::npos ? a.bytes : a.bytes.substr(text));
  bool rolledBack = true;
  ApplyAppend(fs, fresh, rolledBack);
}

ListAppend OpenLists::Plan(const std::string& listHost, const std::string& bytes) {
  // An open list is asked through its descriptor: another program's append shows in its size.
  // Whether its name still stands for it is asked when it is flushed (Sync), before any upload
  // whose entry it took loses its old name.
  if (auto it = open_.find(listHost); it != open_.end()) {
    Open& open = it->second;
    FileStat now = open.out->Stat();
    if (now.SameFile(open.stat) && now.size == open.stat.size)
      return AppendAfter(listHost, now.size, open.tail, bytes);
    open_.erase(it);
  }
  FileStat now = fs_.Stat(listHost);
  if (CutTornTail(fs_, listHost)) now = fs_.Stat(listHost);
  uint64_t length = now.kind == FileKind::Regular ? now.size : 0;
  return AppendAfter(listHost, length, TailOf(fs_, listHost, length), bytes);
}

void OpenLists::Apply(const ListAppend& a, bool& rolledBack) {
  if (a.overEndMark) {
    open_.erase(a.listHost);  // written at an offset, which an appending file cannot do
    ApplyAppend(fs_, a, rolledBack);
    return;
  }
  auto it = open_.find(a.listHost);
  if (it == open_.end()) {
    Open fresh;
    fresh.out = fs_.OpenWrite(a.listHost, WriteMode::Append);
    fresh.stat = fresh.out->Stat();
    fresh.tail = TailOf(fs_, a.listHost, fresh.stat.size);
    it = open_.emplace(a.listHost, std::move(fresh)).first;
  }
  Open& open = it->second;
  rolledBack = true;
  try {
    open.out->Write(a.bytes);
  } catch (const RunError&) {
    try {
      open.out->Truncate(a.offset);
    } catch (const RunError&) {
      rolledBack = false;
    }
    open_.erase(it);
    throw;
  }
  open.stat.size += a.bytes.size();
  // The last two bytes of what the list holds now, without joining the old tail to the bytes.
  if (a.bytes.size() >= 2) {
    open.tail.assign(a.bytes, a.bytes.size() - 2, 2);
  } else {
    open.tail += a.bytes;
    if (open.tail.size() > 2) open.tail.erase(0, open.tail.size() - 2);
  }
  KillPoint("list:appended");
}

bool OpenLists::TakeBack(const ListAppend& a) {
  open_.erase(a.listHost);
  FileStat st = fs_.Stat(a.listHost);
  if (st.kind != FileKind::Regular || st.size != a.offset + a.bytes.size() ||
      fs_.ReadAt(a.listHost, a.offset, a.bytes.size()) != a.bytes)
    return false;
  bool rolledBack = true;
  RollBack(fs_, a, rolledBack);
  return rolledBack;
}

void OpenLists::Sync(const std::string& listHost) {
  auto it = open_.find(listHost);
  if (it == open_.end()) {
    fs_.OpenWrite(listHost, WriteMode::Existing)->Sync();
    return;
  }
  Open& open = it->second;
  open.out->Sync();
  // Appends since the last flush went to the file the descriptor holds: if another file has
  // taken the list's name meanwhile, they are not in the list, and the flush fails, so that the
  // uploads keep their old names and the next run appends their entries to the list as it is.
  if (!fs_.Stat(listHost).SameFile(open.out->Stat())) {
    open_.erase(it);
    throw RunError("cannot flush", listHost, "another file took the list's name while it was open");
  }
}

void AppendToList(DosFs& fs, const std::string& dosPath, const std::string& bytes) {
  bool rolledBack = true;
  ApplyAppend(fs.host(), PlanAppend(fs.host(), fs.Resolve(dosPath), bytes), rolledBack);
}

std::vector<std::string> ListsOfArea(DosFs& fs, const Run& run, int k) {
  std::vector<std::string> dos{run.Source(k).listFile};
  for (const DestArea& d : run.dests) dos.push_back(d.listFile);
  std::set<std::string> hosts;
  for (const std::string& list : dos) {
    try {
      hosts.insert(fs.Resolve(list));
    } catch (const RunError&) {
      // Appends to it are marked one by one, if it ever takes any.
    }
  }
  return {hosts.begin(), hosts.end()};
}

bool ListNames(FileSystem& fs, const std::string& listHost, std::string_view fileName) {
  if (fs.Kind(listHost) != FileKind::Regular) return false;
  ListReader reader(fs.OpenRead(listHost));
  std::string line;
  const std::string wanted = UpperAscii(fileName);
  while (reader.Next(line))
    if (!line.empty() && line[0] != ' ' && UpperAscii(FileNameOf(line)) == wanted) return true;
  return false;
}

}  // namespace kovra
