#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/filesystem.h"
#include "run/runstate.h"

namespace kovra {

constexpr std::string_view kTempListName = "temp.kvr";
constexpr std::string_view kBackupListName = "kovra.bak";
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

enum class ScanEnd {
  Skipped,      // the list was missing, empty or broken from its start: it is as it was
  Normal,       // the list was read to its end (or its broken rest kept): finish the area
  Interrupted,  // a step was passed over: temp.kvr keeps what was not handled
};

// Sorts every entry of source area k (numbered from 1).
ScanEnd ScanSourceArea(Run& run, int k);

// After a normal scan: the area's list holds the entries written back, temp.kvr becomes kovra.bak.
void FinishArea(Run& run, int k);

}  // namespace kovra
