#include "run/listformat.h"

#include <algorithm>
#include <cstring>

#include "platform/dirindex.h"
#include "run/reformat.h"

namespace kovra {

ListReader::ListReader(std::unique_ptr<InputFile> file) : file_(std::move(file)) {}

// Reads more of the file after what the buffer holds; bytes already handed out go first. A read
// that fails changes nothing, so the line being read can simply be read again.
bool ListReader::Fill() {
  if (drained_) return false;
  buffer_.erase(0, pos_);
  base_ += pos_;
  pos_ = 0;
  chunk_.resize(65536);
  size_t got = file_->Read(chunk_.data(), chunk_.size());
  buffer_.append(chunk_.data(), got);
  if (got == 0) drained_ = true;
  return got > 0;
}

int ListReader::At(size_t i) {
  while (pos_ + i >= buffer_.size())
    if (!Fill()) return -1;
  return static_cast<unsigned char>(buffer_[pos_ + i]);
}

bool ListReader::AtEnd() {
  int c = At(0);
  // A Ctrl-Z counts as the end only when nothing follows it.
  return c == -1 || (c == kEndOfFileMark && At(1) == -1);
}

bool ListReader::Next(std::string& line) {
  if (AtEnd()) return false;
  // Nothing is taken from the buffer until the whole line and its end are in it.
  size_t n = 0;
  for (;;) {
    // Two memchr calls: find_first_of would look each byte up in the set of two.
    const char* from = buffer_.data() + pos_ + n;
    const char* to = buffer_.data() + buffer_.size();
    const auto* lf =
        static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(to - from)));
    const char* limit = lf != nullptr ? lf : to;
    const auto* cr =
        static_cast<const char*>(std::memchr(from, '\r', static_cast<size_t>(limit - from)));
    if (const char* end = cr != nullptr ? cr : lf; end != nullptr) {
      n = static_cast<size_t>(end - buffer_.data()) - pos_;
      break;
    }
    n = buffer_.size() - pos_;
    if (!Fill()) break;
  }
  size_t ending = 0;
  int c = At(n);
  if (c == '\n') ending = 1;
  if (c == '\r') ending = At(n + 1) == '\n' ? 2 : 1;
  line.assign(buffer_, pos_, n);
  pos_ += n + ending;
  return true;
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
  // Case-blind, as the upload itself is found: a Linux caller's game.zip is a ZIP all the same.
  const std::string ext = UpperAscii(fileName.substr(fileName.size() - 4));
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

namespace {

// The record of `line`, appended to `out`: no record of its own is made on the way.
void AppendRecord(std::string& out, std::string_view line) {
  // An entry's facts are never cut, so a name longer than the record still names its file.
  const bool firstLine = !line.empty() && line[0] != ' ';
  const std::string_view kept =
      line.substr(0, std::max<size_t>(76, firstLine ? EntryFacts(line).size() : 0));
  out += kept;
  if (kept.size() < 76) out.append(76 - kept.size(), ' ');
  out += "\r\n";
}

}  // namespace

std::string MakeRecord(const std::string& line) {
  std::string record;
  record.reserve(kRecordLength);
  AppendRecord(record, line);
  return record;
}

std::string MakeRecords(const std::vector<std::string>& lines) {
  std::string records;
  records.reserve(lines.size() * kRecordLength);
  for (const std::string& line : lines) AppendRecord(records, line);
  return records;
}

}  // namespace kovra
