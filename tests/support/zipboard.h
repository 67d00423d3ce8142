#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "support/boardcheck.h"

namespace kovra::testing {

struct ZipBoardOptions {
  uint64_t seed = 1;
  int entries = 240;
};

// A board of real ZIP uploads, drawn from a seed. Drive C is the board directory (KOVRA.CFG,
// KEYS\, expected.txt) with the upload areas UP1 and UP2 and the areas AREA01 to AREA08; drive D
// holds AREA09 and AREA10, so that a D on another file system makes those moves copies. A last
// area shares UP1 and lists its files in UP1\LOCAL.LST. Every list is written as 78-byte records.
//
// Most entries win one area outright; the rest are made to take the other roads: no keyword at
// all (insufficient), no file (not found), and a file of the same name already in the winning
// area (already there). expected.txt names the directory each upload belongs in.
struct ZipBoard {
  BoardLayout layout;  // tree paths labelled "c" and "d"
  std::map<std::string, std::multiset<std::string>> homes;
  int entries = 0;
  int moves = 0;       // entries a clean run moves into another directory
  int writeBacks = 0;  // entries a clean run writes back to their upload list
  int dropped = 0;     // entries without their file
};

// Writes the board into the empty directories `rootC` and `rootD`.
ZipBoard WriteZipBoard(const std::string& rootC, const std::string& rootD,
                       const ZipBoardOptions& options);

// Writes a ZIP archive holding each member stored by name; throws std::runtime_error.
void WriteZip(const std::string& path, const std::map<std::string, std::string>& members);

}  // namespace kovra::testing
