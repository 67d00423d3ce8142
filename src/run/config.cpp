#include "run/config.h"

#include <algorithm>
#include <optional>
#include <set>

#include "platform/cp437.h"
#include "run/report.h"

namespace kovra {

ItemReader::ItemReader(std::unique_ptr<InputFile> file, std::string name)
    : file_(std::move(file)), name_(std::move(name)) {}

// Called when every byte of the buffer has been taken.
int ItemReader::Refill() {
  if (drained_) return -1;
  // Into a buffer of its own: a read that fails and is retried must find this one as it was,
  // not grown by bytes that were never read.
  std::string next(65536, '\0');
  size_t got = file_->Read(next.data(), next.size());
  next.resize(got);
  buffer_ = std::move(next);
  pos_ = 0;
  if (got == 0) {
    drained_ = true;
    return -1;
  }
  return static_cast<unsigned char>(buffer_[pos_]);
}

bool ItemReader::AtEndOfFile() {
  int c = Peek();
  return c == -1 || c == kCtrlZ;
}

namespace {

// The bytes that end an item or the file, count a line or vanish from an item.
constexpr bool IsItemStop(char c) {
  return c == '\r' || c == '\n' || c == ',' || c == 0 || c == kCtrlZ;
}

}  // namespace

void ItemReader::Advance() {
  const char c = buffer_[pos_++];
  if (c == '\n') {
    bareLineFeed_ = bareLineFeed_ || !afterCarriageReturn_;
    ++line_;
  } else if (c == '\r' && Peek() != '\n') {
    ++line_;
  }
  afterCarriageReturn_ = c == '\r';
}

void ItemReader::SkipLineEnd() {
  if (Peek() == '\r') {
    Advance();
    if (Peek() == '\n') Advance();
  } else if (Peek() == '\n') {
    Advance();
  }
}

std::string ItemReader::ReadItem() {
  if (AtEndOfFile()) throw RunError("read past the end of " + name_);
  for (int c = Peek(); c == ' ' || c == '\t' || c == 0; c = Peek()) Advance();
  itemLine_ = line_;
  if (AtEndOfFile()) return "";
  if (Peek() == '"') return ReadQuoted();
  return ReadPlain();
}

std::string ItemReader::ReadQuoted() {
  Advance();
  std::string text;
  while (!AtEndOfFile() && Peek() != '"') {
    if (Peek() != 0) text += static_cast<char>(Peek());
    Advance();
  }
  if (AtEndOfFile()) return text;
  Advance();
  for (int c = Peek(); c == ' ' || c == 0; c = Peek()) Advance();
  if (Peek() == ',') {
    Advance();
  } else {
    SkipLineEnd();
  }
  return text;
}

std::string ItemReader::ReadPlain() {
  std::string text;
  while (!AtEndOfFile()) {
    // Bytes that end nothing and count no line are taken a run at a time: a keyword file is
    // thousands of items, and each byte through Peek and Advance costs more than its copy.
    const size_t from = pos_;
    while (pos_ < buffer_.size() && !IsItemStop(buffer_[pos_])) ++pos_;
    if (pos_ > from) {
      text.append(buffer_, from, pos_ - from);
      afterCarriageReturn_ = false;
      continue;
    }
    int c = Peek();
    if (c == '\r' || c == '\n') {
      SkipLineEnd();
      break;
    }
    Advance();
    if (c == ',') break;
    if (c != 0) text += static_cast<char>(c);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

namespace {

std::string TrimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// At most 39 characters of `line` from `first` (0-based), trailing blanks removed.
std::string Value(const std::string& line, size_t first) {
  if (first >= line.size()) return "";
  return TrimRight(line.substr(first, 39));
}

std::string AsDirectory(std::string value) {
  if (value.empty() || value.back() != '\\') value += '\\';
  return value;
}

bool BeginsWithHash(const std::string& line) {
  return !line.empty() && line[0] == '#';
}

// One file read item by item, every read a step of the error trap.
class TrappedItems {
 public:
  TrappedItems(Run& run, std::string dosName) : run_(run), name_(std::move(dosName)) {}

  bool Open() {
    return run_.trap.Run([&] {
      try {
        reader_.emplace(run_.platform.fs.OpenRead(name_), name_);
      } catch (const RunError& e) {
        openFailure_ = e;
        throw;
      }
    });
  }

  // A read that the trap passes over leaves `target` as it was.
  bool Read(std::string& target) {
    bool read = run_.trap.Run([&] {
      target = Reader().ReadItem();
      line_ = reader_->ItemLine();
    });
    if (reader_ && reader_->SawBareLineFeed() && !toldLineFeeds_) {
      toldLineFeeds_ = true;
      run_.View().Warning(name_ +
                          " has lines that end in a line feed alone (a Linux text file); Kovra "
                          "reads them as lines, but the board's DOS programs may not");
    }
    return read;
  }

  // The line of the last item read, from 1.
  int Line() const { return line_; }
  const std::string& Name() const { return name_; }

  // A check that fails counts as the end, so a file that cannot be read is never read forever.
  bool AtEnd() {
    bool end = true;
    run_.trap.Run([&] { end = Reader().AtEndOfFile(); });
    return end;
  }

  // Items left, read without the trap; for counting what is ignored.
  int CountRemaining() {
    int count = 0;
    if (!reader_) return 0;
    while (!reader_->AtEndOfFile()) {
      reader_->ReadItem();
      ++count;
    }
    return count;
  }

 private:
  ItemReader& Reader() {
    // Every read of a file that could not be opened fails for the reason the open did.
    if (!reader_) throw openFailure_ ? *openFailure_ : RunError("cannot read", name_, "not open");
    return *reader_;
  }

  Run& run_;
  std::string name_;
  std::optional<ItemReader> reader_;
  std::optional<RunError> openFailure_;
  int line_ = 0;
  bool toldLineFeeds_ = false;
};

// A mistake that leaves keywords dead: told at the start, and listed again by a plan's summary.
void WarnDeadKeywords(Run& run, const std::string& text) {
  run.View().Warning(text);
  run.plan.summary.deadKeywordWarnings.push_back(text);
}

// A configuration value: at most 39 characters of the line from `first`. Anything cut off is
// told once per line, since a cut path names another file.
std::string ConfigValue(Run& run, const TrappedItems& file, const std::string& line, size_t first,
                        std::set<int>& toldLines) {
  std::string value = Value(line, first);
  const size_t end = first + 39;
  bool cut = line.size() > end && line.find_first_not_of(' ', end) != std::string::npos;
  if (cut && toldLines.insert(file.Line()).second)
    WarnDeadKeywords(run, file.Name() + " line " + std::to_string(file.Line()) +
                              ": the value is longer than 39 characters and is cut to " + value);
  return value;
}

void WarnIgnoredGroups(Run& run, int ignored) {
  std::string text = "Warning: KOVRA.CFG holds more than 50 destination areas; " +
                     std::to_string(ignored) + " ignored.";
  run.View().Warning(text);
  WriteLog(run, text);
}

}  // namespace

void ReadConfiguration(Run& run) {
  TrappedItems file(run, "KOVRA.CFG");
  run.configurationMissing = !file.Open();
  run.sources.clear();
  run.dests.clear();
  std::set<int> cutLines;
  auto value = [&](const std::string& line, size_t first) {
    return ConfigValue(run, file, line, first, cutLines);
  };
  std::string line;
  file.Read(line);
  for (;;) {
    SourceArea area;
    area.directory = AsDirectory(value(line, 1));
    file.Read(line);
    area.listFile = value(line, 1);
    size_t slash = area.listFile.rfind('\\');
    area.listDirectory = slash == std::string::npos ? "" : area.listFile.substr(0, slash + 1);
    run.sources.push_back(std::move(area));
    file.Read(line);
    if (!BeginsWithHash(line)) break;
    if (run.sources.size() < kMaxSourceAreas) continue;
    while (BeginsWithHash(line) && !file.AtEnd()) file.Read(line);
    break;
  }
  for (;;) {
    DestArea area;
    area.directory = AsDirectory(value(line, 0));
    file.Read(line);
    area.listFile = value(line, 0);
    file.Read(line);
    area.keywordFile = value(line, 0);
    run.dests.push_back(std::move(area));
    if (file.AtEnd()) break;
    if (run.dests.size() == kMaxDestAreas) {
      WarnIgnoredGroups(run, (file.CountRemaining() + 2) / 3);
      break;
    }
    file.Read(line);
  }
}

namespace {

bool HasLowerCase(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The keywords of area `number` (from 1), with a word for each mistake that leaves some dead.
void LoadAreaKeywords(Run& run, DestArea& area, size_t number) {
  const std::string areaText = "area " + std::to_string(number);
  if (area.keywordFile.empty()) {
    WarnDeadKeywords(run, areaText + " names no keyword file; it has no keywords");
    return;
  }
  if (!run.platform.fs.Exists(area.keywordFile)) {
    if (run.platform.fs.IsDirectory(area.keywordFile)) {
      run.View().Warning("keyword file " + area.keywordFile + " is a directory; " + areaText +
                         " has no keywords");
    } else {
      WarnDeadKeywords(run, "keyword file " + area.keywordFile + " does not exist; " + areaText +
                                " has no keywords");
    }
    return;
  }
  TrappedItems file(run, area.keywordFile);
  const bool opened = file.Open();
  while (area.keywords.size() < kMaxKeywords && !file.AtEnd()) {
    std::string keyword;
    if (!file.Read(keyword)) continue;
    // The searched text is upper-cased, so such a keyword can never match.
    if (HasLowerCase(keyword))
      WarnDeadKeywords(run, area.keywordFile + " line " + std::to_string(file.Line()) +
                                ": the keyword \"" + keyword +
                                "\" has a lower-case letter and never matches");
    area.keywords.push_back(std::move(keyword));
  }
  if (opened && area.keywords.empty())
    WarnDeadKeywords(
        run, "keyword file " + area.keywordFile + " is empty; " + areaText + " has no keywords");
}

}  // namespace

void LoadKeywords(Run& run) {
  for (size_t i = 0; i < run.dests.size(); ++i) {
    DestArea& area = run.dests[i];
    area.keywords.clear();
    LoadAreaKeywords(run, area, i + 1);
  }
  for (DestArea& area : run.dests) area.placedCount = 0;
  for (SourceArea& area : run.sources) area.handledCount = 0;
}

}  // namespace kovra
