#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kovra::testing {

// Every regular file of a board by its path ('/' between components) with its bytes: read from
// disk, or a MemoryFileSystem snapshot.
using BoardTree = std::map<std::string, std::string>;

// The regular files below each root, every path starting with the root's label ("c/UP1/FILES.LST").
// Symbolic links are not followed.
BoardTree ReadBoardTree(const std::vector<std::pair<std::string, std::string>>& labelledRoots);

// An area as the check sees it: its directory and its list, as tree paths.
struct AreaPaths {
  std::string directory;
  std::string list;
};

struct BoardLayout {
  std::vector<AreaPaths> areas;    // upload and destination areas alike
  std::set<std::string> runFiles;  // files a run makes outside the areas (kovra.log)
};

// What a copy of an upload is at the end, when it is an archive.
struct ArchiveState {
  bool sound = false;     // the archive tests clean
  bool holdsDiz = false;  // it has a member FILE_ID.DIZ
};
// Nothing for a file that is no archive.
using ArchiveProbe = std::function<std::optional<ArchiveState>(const std::string& treePath)>;

// A list entry: the name of its first line (up to the first blank) and its lines.
struct ListEntry {
  std::string name;
  std::vector<std::string> lines;
};

struct ListScan {
  std::vector<ListEntry> entries;
  int tornRecords = 0;  // lines that are not 76 bytes before their CR LF, or an unended tail
  int strayLines = 0;   // continuation lines before the first entry
};
ListScan ScanList(const std::string& bytes);

// Where a board should end up, as far as a test knows it. Names and directories are upper-cased
// tree paths ("C/AREA01", "GAME.ZIP").
struct BoardExpectations {
  // The directories the copies of each upload belong in; uploads not named here are not checked.
  std::map<std::string, std::multiset<std::string>> homes;
  // The lines each entry should have, by its list's directory and name (from a reference run).
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> entries;
  bool requireDiz = false;  // the runs rewrote descriptions
};

// The entries of every list of `tree`, keyed as BoardExpectations::entries.
std::map<std::pair<std::string, std::string>, std::vector<std::string>> EntriesByHome(
    const BoardLayout& layout, const BoardTree& tree);

struct BoardFindings {
  int lost = 0;            // uploads with fewer copies than the board had
  int doubled = 0;         // uploads with more copies than the board had
  int unlisted = 0;        // copies that no list of their directory names
  int strayEntries = 0;    // entries that name no copy in their list's directory, or a second time
  int tornRecords = 0;     // broken records in the lists and their backups
  int leftovers = 0;       // temporary files, temp.kvr, and anything else no run should leave
  int withoutDiz = 0;      // archives without FILE_ID.DIZ after runs that rewrite descriptions
  int damaged = 0;         // archives that do not test clean
  int misplaced = 0;       // uploads that do not lie where they belong
  int alteredEntries = 0;  // entries whose lines differ from the reference run's
  std::vector<std::string> problems;  // one line for each finding

  bool Clean() const { return problems.empty(); }
  void Add(const BoardFindings& other);
  // "lost 0, doubled 1, ..." and the first problems.
  std::string Summary(size_t problemLines = 12) const;
};

// Checks the board after the runs (`after`) against the board they started from (`before`).
BoardFindings CheckBoard(const BoardLayout& layout, const BoardTree& before, const BoardTree& after,
                         const BoardExpectations& expect, const ArchiveProbe& probe);

}  // namespace kovra::testing
