#pragma once

#include <memory>
#include <string>

#include "platform/filesystem.h"
#include "run/runstate.h"

namespace kovra {

constexpr char kCtrlZ = 26;

// Reads the items of a configuration or keyword file: commas and line ends end an item, double
// quotes protect commas and blanks, NULs vanish and Ctrl-Z ends the file. A line ends with CR LF,
// CR or LF alone, so a file saved by a Linux editor reads as its DOS twin does.
class ItemReader {
 public:
  ItemReader(std::unique_ptr<InputFile> file, std::string name);

  bool AtEndOfFile();
  // The next item. Throws RunError when the file is at its end.
  std::string ReadItem();

  // The line (from 1) on which the last item read began.
  int ItemLine() const { return itemLine_; }
  // Whether a line feed without a carriage return before it has been read.
  bool SawBareLineFeed() const { return bareLineFeed_; }

 private:
  // -1 at the physical end. Asked several times for every byte: only a refill is out of line.
  int Peek() {
    return pos_ < buffer_.size() ? static_cast<unsigned char>(buffer_[pos_]) : Refill();
  }
  int Refill();
  void Advance();
  // Consumes a line end (CR LF, CR or LF) when one stands here.
  void SkipLineEnd();
  std::string ReadQuoted();
  std::string ReadPlain();

  std::unique_ptr<InputFile> file_;
  std::string name_;
  std::string buffer_;
  size_t pos_ = 0;
  bool drained_ = false;
  int line_ = 1;
  int itemLine_ = 0;
  bool afterCarriageReturn_ = false;
  bool bareLineFeed_ = false;
};

// Fills the source and destination area tables from KOVRA.CFG in the current directory.
void ReadConfiguration(Run& run);

// Loads every destination area's keywords and sets the run counters to 0.
void LoadKeywords(Run& run);

}  // namespace kovra
