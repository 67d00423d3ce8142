#pragma once

// The file list of every area: its lines, its entries and its records, and the names of the
// files Kovra keeps beside an upload list.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "platform/filesystem.h"

namespace kovra {

constexpr std::string_view kTempListName = "temp.kvr";
constexpr std::string_view kBackupListName = "kovra.bak";
constexpr std::string_view kStoppedNewName = "stopped.new";
constexpr std::string_view kStoppedOldName = "stopped.old";
constexpr char kEndOfFileMark = 26;

// The lines of a file list, read once from the start; a line ends at CR LF, a lone CR or a lone
// LF, and a Ctrl-Z that closes the file is not a line.
class ListReader {
 public:
  explicit ListReader(std::unique_ptr<InputFile> file);
  // The next line without its line end; false when there are no more lines.
  bool Next(std::string& line);
  bool AtEnd();
  // Bytes of the file read so far, that is the offset where the next line begins.
  uint64_t Offset() const { return base_ + pos_; }

 private:
  int At(size_t i);  // the byte i places on, without taking it; -1 at the end
  bool Fill();

  std::unique_ptr<InputFile> file_;
  std::string buffer_;
  std::string chunk_;
  size_t pos_ = 0;
  uint64_t base_ = 0;  // offset in the file of the buffer's first byte
  bool drained_ = false;
};

// A continuation line holding a download count, the uploader or the note that there is none.
bool IsInfoLine(std::string_view line);

// The file name of an entry's first line: the text up to its first blank, or the whole line.
std::string FileNameOf(std::string_view firstLine);

ArchiveKind ArchiveKindOf(std::string_view fileName);

// The name cut or padded with blanks to the 15 characters that begin every message about a file.
std::string PaddedName(std::string_view fileName);

constexpr size_t kRecordLength = 78;

// A list line as the record it is written as: 76 characters, cut or padded, then CR LF.
std::string MakeRecord(const std::string& line);
std::string MakeRecords(const std::vector<std::string>& lines);

// Whether a line continues the entry before it (it begins with two blanks) rather than beginning
// one: the one rule for where an entry starts.
bool IsContinuation(std::string_view line);

// The text without the blanks (code 32 only) before and after it.
std::string Trim(std::string_view text);

// `count` characters of `line` from its byte `first` (counted from 0); empty past its end.
std::string Columns(std::string_view line, size_t first, size_t count);

}  // namespace kovra
