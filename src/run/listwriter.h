#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "run/journal.h"
#include "run/runstate.h"

namespace kovra {

// Where and what an append of `bytes` (whole lines) to the list at `listHost` writes: after its
// last byte, with a line end first when its last line has none, or over a closing Ctrl-Z.
ListAppend PlanAppend(FileSystem& fs, const std::string& listHost, const std::string& bytes);

// Writes a planned append. When the write fails the list is cut back to what it was and
// RunError is thrown; `rolledBack` tells whether that worked (when not, the list may end in a
// torn line and must not be appended to again in this run).
void ApplyAppend(FileSystem& fs, const ListAppend& append, bool& rolledBack);

// A list that ends in NUL bytes (what a power cut leaves of an append whose blocks never reached
// the disk) is cut back to the end of its last whole line before them, so that nothing is
// appended after a torn record. True when it was cut.
bool CutTornTail(FileSystem& fs, const std::string& listHost);

// After a kill, whatever part of a planned append was written: the list holds the bytes once.
void EnsureAppended(FileSystem& fs, const ListAppend& append);

// The lists a run appends to, kept open between appends: an append then costs one fstat (to see
// that nobody else appended since: the list is of the length it left) and one write; that the
// list's name still stands for the file held is looked at once per flush.
class OpenLists {
 public:
  explicit OpenLists(FileSystem& fs) : fs_(fs) {}
  ListAppend Plan(const std::string& listHost, const std::string& bytes);
  // As ApplyAppend, on the open list.
  void Apply(const ListAppend& append, bool& rolledBack);
  // Takes a planned append away again when it is still the last thing in its list; true when
  // the list is as it was before it.
  bool TakeBack(const ListAppend& append);
  // Flushes the list to disk (opening it when it is not open). Throws RunError when the list's
  // name no longer stands for the open file: the appends made through it are not in the list.
  void Sync(const std::string& listHost);
  // Closes every list: before lists are renamed, and at the end of each area.
  void CloseAll() { open_.clear(); }

 private:
  struct Open {
    std::unique_ptr<OutputFile> out;
    FileStat stat;     // of the file it holds, its size the one this run left it at
    std::string tail;  // its last two bytes
  };

  FileSystem& fs_;
  std::map<std::string, Open> open_;
};

// Plans and applies an append to the list at `dosPath` (created when missing).
void AppendToList(DosFs& fs, const std::string& dosPath, const std::string& bytes);

// The host paths of the lists that a sort of source area k may append to: its own and every
// file area's (those that cannot be resolved are left out).
std::vector<std::string> ListsOfArea(DosFs& fs, const Run& run, int k);

// Whether a list holds an entry for `fileName` (compared case-blind, as DOS names are).
bool ListNames(FileSystem& fs, const std::string& listHost, std::string_view fileName);

}  // namespace kovra
