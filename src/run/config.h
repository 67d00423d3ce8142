#pragma once

#include <memory>
#include <string>

#include "platform/filesystem.h"
#include "run/runstate.h"

namespace kovra {

constexpr char kCtrlZ = 26;

// Reads the items of a configuration or keyword file: commas and line ends end an item, double
// quotes protect commas and blanks, NULs vanish and Ctrl-Z ends the file.
class ItemReader {
 public:
  ItemReader(std::unique_ptr<InputFile> file, std::string name);

  bool AtEndOfFile();
  // The next item. Throws RunError when the file is at its end.
  std::string ReadItem();

 private:
  int Peek();  // -1 at the physical end
  void Advance() { ++pos_; }
  std::string ReadQuoted();
  std::string ReadPlain();

  std::unique_ptr<InputFile> file_;
  std::string name_;
  std::string buffer_;
  size_t pos_ = 0;
  bool drained_ = false;
};

// Fills the source and destination area tables from KOVRA.CFG in the current directory.
void ReadConfiguration(Run& run);

// Loads every destination area's keywords and sets the run counters to 0.
void LoadKeywords(Run& run);

}  // namespace kovra
