#include "run/scan.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "platform/commands.h"
#include "run/driver.h"
#include "run/listwriter.h"
#include "run/match.h"
#include "run/place.h"
#include "run/reformat.h"

namespace kovra {

ListReader::ListReader(std::unique_ptr<InputFile> file) : file_(std::move(file)) {}

bool ListReader::Fill() {
  if (drained_) return false;
  buffer_.erase(0, pos_);
  pos_ = 0;
  size_t old = buffer_.size();
  buffer_.resize(old + 65536);
  size_t got = file_->Read(buffer_.data() + old, 65536);
  buffer_.resize(old + got);
  if (got == 0) drained_ = true;
  return got > 0;
}

int ListReader::Peek() {
  if (pos_ == buffer_.size() && !Fill()) return -1;
  return static_cast<unsigned char>(buffer_[pos_]);
}

bool ListReader::AtEnd() {
  if (Peek() == -1) return true;
  if (Peek() != kEndOfFileMark) return false;
  // A Ctrl-Z counts as the end only when nothing follows it.
  if (pos_ + 1 == buffer_.size()) Fill();
  return pos_ + 1 == buffer_.size() && drained_;
}

bool ListReader::Next(std::string& line) {
  if (AtEnd()) return false;
  line.clear();
  for (;;) {
    int c = Peek();
    if (c == -1) return true;
    ++pos_;
    if (c == '\n') return true;
    if (c == '\r') {
      if (Peek() == '\n') ++pos_;
      return true;
    }
    line += static_cast<char>(c);
  }
}

bool IsInfoLine(std::string_view line) {
  return line.find("# Downloads:") != std::string_view::npos ||
         line.find("Uploaded By:") != std::string_view::npos ||
         line.find("No Description") != std::string_view::npos;
}

std::string FileNameOf(std::string_view firstLine) {
  return std::string(firstLine.substr(0, firstLine.find(' ')));
}

ArchiveKind ArchiveKindOf(std::string_view fileName) {
  if (fileName.size() < 4) return ArchiveKind::None;
  std::string_view ext = fileName.substr(fileName.size() - 4);
  if (ext == ".ZIP") return ArchiveKind::Zip;
  if (ext == ".ARJ") return ArchiveKind::Arj;
  if (ext == ".PAK") return ArchiveKind::Pak;
  if (ext == ".LHZ" || ext == ".LZH") return ArchiveKind::Lha;
  return ArchiveKind::None;
}

std::string PaddedName(std::string_view fileName) {
  std::string name(fileName.substr(0, 15));
  name.resize(15, ' ');
  return name;
}

namespace {

bool IsContinuation(std::string_view line) {
  return line.size() >= 2 && line.substr(0, 2) == "  ";
}

std::string Trim(std::string_view text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return "";
  size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

std::string Columns(std::string_view line, size_t first, size_t count) {
  if (first >= line.size()) return "";
  return std::string(line.substr(first, count));
}

std::string Raw(const std::string& line) {
  return line + "\r\n";
}

std::string TempPath(const SourceArea& a) {
  return InDirectory(a.listDirectory, kTempListName);
}

// Lines of one list file, each read a step of the trap; a read passed over ends the reading.
class TrappedList {
 public:
  TrappedList(Run& run, std::string dosPath) : run_(run), path_(std::move(dosPath)) {}

  bool Open() {
    return run_.trap.Run([&] { reader_.emplace(run_.platform.fs.OpenRead(path_)); });
  }
  void Close() { reader_.reset(); }

  // The next line, or nothing at the end; `failed` tells a read that was passed over.
  std::optional<std::string> Next() {
    std::string line;
    bool got = false;
    if (!run_.trap.Run([&] { got = reader_->Next(line); })) failed = true;
    if (!got || failed) return std::nullopt;
    return line;
  }
  bool AtEnd() {
    bool end = true;
    if (!run_.trap.Run([&] { end = reader_->AtEnd(); })) failed = true;
    return end;
  }

  bool failed = false;

 private:
  Run& run_;
  std::string path_;
  std::optional<ListReader> reader_;
};

// Appends raw lines to a list in pieces of bounded size; false when a piece could not be written.
class RawAppender {
 public:
  RawAppender(Run& run, std::string listPath) : run_(run), path_(std::move(listPath)) {}
  bool Add(const std::string& line) {
    pending_ += Raw(line);
    return pending_.size() < 65536 || Flush();
  }
  bool Flush() {
    if (pending_.empty()) return true;
    bool ok = run_.trap.Run([&] { AppendToList(run_.platform.fs, path_, pending_); });
    pending_.clear();
    return ok;
  }

 private:
  Run& run_;
  std::string path_;
  std::string pending_;
};

std::unordered_set<std::string> ListedNames(Run& run, const std::string& listPath, bool& ok) {
  std::unordered_set<std::string> names;
  TrappedList list(run, listPath);
  ok = list.Open();
  if (!ok) return names;
  while (auto line = list.Next())
    if (!line->empty() && !IsContinuation(*line)) names.insert(UpperAscii(FileNameOf(*line)));
  ok = !list.failed;
  return names;
}

// An interrupted run leaves temp.kvr behind: its entries are not lost but go back into the list.
void RecoverTempList(Run& run, const SourceArea& a) {
  DosFs& fs = run.platform.fs;
  const std::string temp = TempPath(a);
  if (!fs.Exists(temp)) return;
  if (!fs.Exists(a.listFile)) {
    if (run.trap.Run([&] { fs.Rename(temp, a.listFile); }))
      Notice(run, "Recovered " + temp + " as " + a.listFile);
    return;
  }
  bool ok = false;
  std::unordered_set<std::string> names = ListedNames(run, a.listFile, ok);
  if (!ok) return;
  TrappedList old(run, temp);
  if (!old.Open()) return;
  RawAppender out(run, a.listFile);
  bool keep = false;
  while (auto line = old.Next()) {
    if (!IsContinuation(*line)) keep = line->empty() || !names.count(UpperAscii(FileNameOf(*line)));
    if (keep && !out.Add(*line)) return;
  }
  if (old.failed || !out.Flush()) return;
  old.Close();
  if (run.trap.Run([&] { fs.Remove(temp); }))
    Notice(run, "Recovered " + temp + " into " + a.listFile);
}

// Gathers the description and info pieces of the entry in hand and rebuilds its lines.
void GatherEntry(Run& run, int k) {
  CurrentEntry& e = run.entry;
  const RunOptions& o = run.options;
  const std::string& first = e.lines.front();
  ++run.sources[static_cast<size_t>(k - 1)].handledCount;
  run.View().EntryShown(k);
  e.descriptionText = Trim(Columns(first, 34, std::string::npos)) + " ";
  e.entryHead = Columns(first, 0, 34);
  for (size_t n = 1; n < e.lines.size(); ++n) {
    const std::string& line = e.lines[n];
    if (o.controlling && !o.reformat && n + 1 <= 19)
      run.View().DescriptionLine(static_cast<int>(n) + 1, line);
    if (IsInfoLine(line)) {
      std::string piece = Columns(line, 34, 41);
      piece.resize(41, ' ');
      e.infoText += piece;
      ++e.infoLineCount;
    } else {
      e.descriptionText += Trim(Columns(line, 34, std::string::npos)) + " ";
    }
  }
  if (!o.reformat) return;
  run.trap.Run([&] {
    std::string_view description = e.descriptionText;
    description.remove_prefix(std::min(description.find_first_not_of(' '), description.size()));
    ReformatResult r = ReformatDescription(description, e.infoText, e.infoLineCount, e.entryHead);
    e.lines = std::move(r.lines);
    run.descriptionLineCount = r.descriptionLineCount;
    e.reformatted = true;
  });
  if (e.reformatted && o.controlling) run.View().LinesMade(e.lines);
}

// A missing upload made up for a test run: an archive holding tmp.dat, or a copy of it.
bool MakeUpFile(Run& run, const SourceArea& a) {
  DosFs& fs = run.platform.fs;
  const CurrentEntry& e = run.entry;
  const std::string path = a.directory + e.fileName;
  if (!run.trap.Run([&] { fs.OpenWrite("tmp.dat", WriteMode::Truncate)->Write("xxx\r\n"); }))
    return false;
  if (e.archiveKind != ArchiveKind::None)
    return run.trap.Run([&] {
      run.platform.archives.Create(e.archiveKind, fs.Resolve(path), "tmp.dat", "xxx\r\n");
    });
  bool made =
      run.trap.Run([&] { CopyFileNoReplace(fs.host(), fs.Resolve("tmp.dat"), fs.Resolve(path)); });
  run.trap.Run([&] { fs.Remove("tmp.dat"); });
  return made;
}

void HandleEntry(Run& run, int k) {
  const SourceArea& a = run.sources[static_cast<size_t>(k - 1)];
  CurrentEntry& e = run.entry;
  e.fileName = FileNameOf(e.lines.front());
  e.archiveKind = ArchiveKindOf(e.fileName);
  if (!IsPlainFileName(e.fileName)) {
    Report(run, PaddedName(e.fileName) + "Unsafe file name, left in " + a.listFile, kRed);
    e.archiveKind = ArchiveKind::None;
    WriteBack(run, k);
    return;
  }
  bool found = run.platform.fs.Exists(a.directory + e.fileName);
  if (!found && run.options.Has("/TEST")) found = MakeUpFile(run, a);
  if (!found) {
    Report(run, PaddedName(e.fileName) + "Not found in directory " + a.directory + "!", kMagenta);
    return;
  }
  GatherEntry(run, k);
  MatchEntry(run);
  PlaceEntry(run, k);
}

// The rest of a broken list, from its broken line on, goes back into the list unchanged.
bool KeepBrokenRest(Run& run, const SourceArea& a, const std::string& brokenLine,
                    TrappedList& list) {
  RawAppender out(run, a.listFile);
  if (!out.Add(brokenLine)) return false;
  while (auto line = list.Next())
    if (!out.Add(*line)) return false;
  return !list.failed && out.Flush();
}

ScanEnd RenameBack(Run& run, const SourceArea& a, TrappedList& list) {
  list.Close();
  run.trap.Run([&] { run.platform.fs.Rename(TempPath(a), a.listFile); });
  return ScanEnd::Skipped;
}

ScanEnd ReadEntries(Run& run, int k, TrappedList& list) {
  const SourceArea& a = run.sources[static_cast<size_t>(k - 1)];
  std::optional<std::string> next = list.Next();
  bool anyTaken = false;
  while (next) {
    PollStop(run, k);
    std::string first = std::move(*next);
    next.reset();
    if (first.empty() && list.AtEnd()) break;
    if (first.empty() || IsContinuation(first)) {
      Notice(run, "Problem in " + a.listFile + " Skipping!");
      if (!anyTaken && !run.platform.fs.Exists(a.listFile)) return RenameBack(run, a, list);
      bool kept = KeepBrokenRest(run, a, first, list) && !run.entryUnlisted;
      return kept ? ScanEnd::Normal : ScanEnd::Interrupted;
    }
    run.entry = CurrentEntry{};
    run.entry.lines.push_back(std::move(first));
    while ((next = list.Next()) && IsContinuation(*next)) {
      run.entry.lines.push_back(std::move(*next));
      next.reset();
    }
    if (list.failed) return ScanEnd::Interrupted;
    anyTaken = true;
    HandleEntry(run, k);
    PauseAfterEntry(run);
  }
  return list.failed || run.entryUnlisted ? ScanEnd::Interrupted : ScanEnd::Normal;
}

}  // namespace

ScanEnd ScanSourceArea(Run& run, int k) {
  const SourceArea& a = run.sources[static_cast<size_t>(k - 1)];
  DosFs& fs = run.platform.fs;
  run.entryUnlisted = false;
  RecoverTempList(run, a);
  if (!fs.Exists(a.listFile)) return ScanEnd::Skipped;
  if (fs.Exists(TempPath(a))) return ScanEnd::Skipped;
  if (!run.trap.Run([&] { fs.Rename(a.listFile, TempPath(a)); })) return ScanEnd::Skipped;
  TrappedList list(run, TempPath(a));
  if (!list.Open()) return RenameBack(run, a, list);
  run.View().SourceAreaStarted(k);
  uint64_t length = 0;
  run.trap.Run([&] { length = fs.Length(TempPath(a)); });
  if (length < kRecordLength) {
    Notice(run, "File " + a.listFile + " is empty! Skipping!");
    return RenameBack(run, a, list);
  }
  return ReadEntries(run, k, list);
}

void FinishArea(Run& run, int k) {
  const SourceArea& a = run.sources[static_cast<size_t>(k - 1)];
  DosFs& fs = run.platform.fs;
  if (!fs.Exists(TempPath(a))) return;
  if (!fs.Exists(a.listFile) && !run.trap.Run([&] { fs.OpenWrite(a.listFile, WriteMode::Append); }))
    return;
  run.trap.Run([&] { fs.RenameOver(TempPath(a), InDirectory(a.listDirectory, kBackupListName)); });
}

}  // namespace kovra
