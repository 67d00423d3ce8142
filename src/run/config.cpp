#include "run/config.h"

#include <algorithm>
#include <optional>

#include "platform/cp437.h"
#include "run/driver.h"

namespace kovra {

ItemReader::ItemReader(std::unique_ptr<InputFile> file, std::string name)
    : file_(std::move(file)), name_(std::move(name)) {}

int ItemReader::Peek() {
  if (pos_ == buffer_.size()) {
    if (drained_) return -1;
    buffer_.resize(65536);
    size_t got = file_->Read(buffer_.data(), buffer_.size());
    buffer_.resize(got);
    pos_ = 0;
    if (got == 0) {
      drained_ = true;
      return -1;
    }
  }
  return static_cast<unsigned char>(buffer_[pos_]);
}

bool ItemReader::AtEndOfFile() {
  int c = Peek();
  return c == -1 || c == kCtrlZ;
}

std::string ItemReader::ReadItem() {
  if (AtEndOfFile()) throw RunError("read past the end of " + name_);
  for (int c = Peek(); c == ' ' || c == '\t' || c == '\n' || c == 0; c = Peek()) Advance();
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
  } else if (Peek() == '\r') {
    Advance();
    if (Peek() == '\n') Advance();
  }
  return text;
}

std::string ItemReader::ReadPlain() {
  std::string text;
  while (!AtEndOfFile()) {
    int c = Peek();
    Advance();
    if (c == ',') break;
    if (c == '\r') {
      if (Peek() == '\n') Advance();
      break;
    }
    if (c == '\n') {
      // A bare line feed does not end the item; a carriage return right after it goes too.
      if (Peek() == '\r') Advance();
      continue;
    }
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
    return run_.trap.Run([&] { target = Reader().ReadItem(); });
  }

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
};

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
  std::string line;
  file.Read(line);
  for (;;) {
    SourceArea area;
    area.directory = AsDirectory(Value(line, 1));
    file.Read(line);
    area.listFile = Value(line, 1);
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
    area.directory = AsDirectory(Value(line, 0));
    file.Read(line);
    area.listFile = Value(line, 0);
    file.Read(line);
    area.keywordFile = Value(line, 0);
    run.dests.push_back(std::move(area));
    if (file.AtEnd()) break;
    if (run.dests.size() == kMaxDestAreas) {
      WarnIgnoredGroups(run, (file.CountRemaining() + 2) / 3);
      break;
    }
    file.Read(line);
  }
}

void LoadKeywords(Run& run) {
  for (size_t i = 0; i < run.dests.size(); ++i) {
    DestArea& area = run.dests[i];
    area.keywords.clear();
    if (!area.keywordFile.empty() && run.platform.fs.Exists(area.keywordFile)) {
      TrappedItems file(run, area.keywordFile);
      file.Open();
      while (area.keywords.size() < kMaxKeywords && !file.AtEnd()) {
        std::string keyword;
        if (file.Read(keyword)) area.keywords.push_back(std::move(keyword));
      }
    } else if (!area.keywordFile.empty() && run.platform.fs.IsDirectory(area.keywordFile)) {
      run.View().Warning("keyword file " + area.keywordFile + " is a directory; area " +
                         std::to_string(i + 1) + " has no keywords");
    }
  }
  for (DestArea& area : run.dests) area.placedCount = 0;
  for (SourceArea& area : run.sources) area.handledCount = 0;
}

}  // namespace kovra
