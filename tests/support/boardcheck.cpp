/*
 * Compares a board's files after some runs with its files before them and counts each kind of
 * difference. A snapshot maps tree paths to bytes; the area directories and lists in the layout
 * say which files are lists, which are uploads and which have no place there. The checker first
 * groups the final files, then parses the lists, and then holds entries, copies and expectations
 * against each other, so its passes depend on their order. Directories and file names are compared
 * in upper case, while the original paths are kept for lookups and messages.
 */
#include "support/boardcheck.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/dosfs.h"

namespace kovra::testing {

namespace {

constexpr size_t kRecordText = 76;

// The path without its last component: "c/UP1/FILES.LST" gives "c/UP1", and a path with no slash
// gives "".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Binary mode matters: the record checks count the exact CR and LF bytes.
std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Two leading blanks are needed. A line with just one is taken as the start of an entry, and its
// name is then empty.
bool IsContinuation(const std::string& line) {
  return line.size() >= 2 && line[0] == ' ' && line[1] == ' ';
}

// Lines as Kovra reads them: ended by CR LF, a lone CR or a lone LF.
std::vector<std::string> SplitLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '\r' && c != '\n') {
      line += c;
      continue;
    }
    // Steps over the LF of a CR LF pair, which would otherwise end a second, empty line. "A\r\nB"
    // gives two lines, "A\n\nB" three.
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    lines.push_back(std::move(line));
    // A moved-from string has no specified content, so it is emptied before the next line is
    // gathered.
    line.clear();
  }
  // A tail without a line end still counts as a line; bytes that finish with a line end add no
  // empty one.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Stricter than SplitLines: only CR LF ends a record here. "A\nB\r\n" is two lines there but one
// torn record here, and a tail without CR LF is torn even when it has 76 bytes.
int CountTornRecords(const std::string& bytes) {
  int torn = 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) return torn + 1;
    std::string_view line(bytes.data() + pos, end - pos);
    // The search catches a record of the right length that has a lone CR or LF among its 76 bytes.
    if (line.size() != kRecordText || line.find_first_of("\r\n") != std::string_view::npos) ++torn;
    pos = end + 2;
  }
  return torn;
}

}  // namespace

BoardTree ReadBoardTree(const std::vector<std::pair<std::string, std::string>>& labelledRoots) {
  namespace fs = std::filesystem;
  BoardTree tree;
  for (const auto& [label, root] : labelledRoots) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
      // is_regular_file follows links, so a link to a file would pass without the second test.
      if (!e.is_regular_file() || e.is_symlink()) continue;
      std::string relative = fs::relative(e.path(), root).generic_string();
      tree[label + "/" + relative] = ReadBytes(e.path());
    }
  }
  return tree;
}

ListScan ScanList(const std::string& bytes) {
  ListScan scan;
  scan.tornRecords = CountTornRecords(bytes);
  for (std::string& line : SplitLines(bytes)) {
    if (line.empty()) continue;  // a torn record already; it starts no entry
    if (IsContinuation(line)) {
      if (scan.entries.empty()) {
        ++scan.strayLines;
      } else {
        scan.entries.back().lines.push_back(std::move(line));
      }
      continue;
    }
    ListEntry entry;
    // Must come before the line is moved away. With no blank in the line, find returns npos and
    // the whole line is the name.
    entry.name = line.substr(0, line.find(' '));
    entry.lines.push_back(std::move(line));
    scan.entries.push_back(std::move(entry));
  }
  return scan;
}

// Sums the counters and appends the problems, so the findings of several boards can be gathered in
// one object.
void BoardFindings::Add(const BoardFindings& o) {
  lost += o.lost;
  doubled += o.doubled;
  unlisted += o.unlisted;
  strayEntries += o.strayEntries;
  tornRecords += o.tornRecords;
  leftovers += o.leftovers;
  withoutDiz += o.withoutDiz;
  damaged += o.damaged;
  misplaced += o.misplaced;
  alteredEntries += o.alteredEntries;
  problems.insert(problems.end(), o.problems.begin(), o.problems.end());
}

// The counters are given in full; only the problem texts are cut. With 15 problems and a limit of
// 12, twelve are printed and then "... and 3 more".
std::string BoardFindings::Summary(size_t problemLines) const {
  std::ostringstream out;
  out << "lost " << lost << ", doubled " << doubled << ", unlisted " << unlisted
      << ", stray entries " << strayEntries << ", torn records " << tornRecords << ", leftovers "
      << leftovers << ", without FILE_ID.DIZ " << withoutDiz << ", damaged archives " << damaged
      << ", misplaced " << misplaced << ", altered entries " << alteredEntries;
  for (size_t i = 0; i < problems.size() && i < problemLines; ++i) out << "\n  " << problems[i];
  if (problems.size() > problemLines)
    out << "\n  ... and " << problems.size() - problemLines << " more";
  return out.str();
}

namespace {

// The board's areas in upper case: each list with the directory it belongs to.
struct AreaIndex {
  explicit AreaIndex(const BoardLayout& layout) {
    for (const AreaPaths& a : layout.areas) {
      std::string dir = UpperAscii(a.directory);
      directories.insert(dir);
      // emplace keeps the first owner if two areas name the same list.
      listOwner.emplace(UpperAscii(a.list), dir);
      listDirectories.insert(UpperAscii(DirOf(a.list)));
    }
  }
  bool IsList(const std::string& path) const { return listOwner.count(UpperAscii(path)) != 0; }
  // Looks at the immediate parent only; a file in a subdirectory of an area is not in that area.
  bool InArea(const std::string& path) const {
    return directories.count(UpperAscii(DirOf(path))) != 0;
  }
  std::set<std::string> directories;
  std::map<std::string, std::string> listOwner;
  std::set<std::string> listDirectories;
};

// The files of `before` that are uploads: in an area's directory, and neither a list nor Kovra's.
std::map<std::string, int> UploadCounts(const AreaIndex& areas, const BoardTree& before) {
  // Counted by base name over all areas, so the same name in two area directories counts as 2, and
  // moving a file between areas changes nothing.
  std::map<std::string, int> counts;
  for (const auto& [path, bytes] : before) {
    std::string name = UpperAscii(BaseOf(path));
    if (areas.InArea(path) && !areas.IsList(path) && name != "KOVRA.BAK" && name != "TEMP.KVR")
      ++counts[name];
  }
  return counts;
}

struct Copy {
  std::string directory;  // upper case
  std::string path;
};

struct Listed {
  std::string list;
  ListEntry entry;
};

class Checker {
 public:
  Checker(const BoardLayout& layout, const BoardTree& before, const BoardTree& after,
          const BoardExpectations& expect, const ArchiveProbe& probe)
      : layout_(layout),
        before_(before),
        after_(after),
        expect_(expect),
        probe_(probe),
        areas_(layout),
        uploads_(UploadCounts(areas_, before)) {}

  // SortFiles fills copies_ and lists_, and ReadLists fills listed_ from lists_; the checks after
  // them need these. The passes add to the members, so a Checker is good for one Run.
  BoardFindings Run() {
    SortFiles();
    CountCopies();
    ReadLists();
    MatchEntriesToCopies();
    CheckHomes();
    CheckEntryLines();
    CheckArchives();
    return f_;
  }

 private:
  void Problem(std::string text) { f_.problems.push_back(std::move(text)); }

  // The order of the tests decides: a list is never taken for an upload, and a file in an area
  // whose name was no upload before falls through to the leftovers, unless it was already there or
  // is a known run file.
  void SortFiles() {
    for (const auto& [path, bytes] : after_) {
      std::string name = UpperAscii(BaseOf(path));
      std::string dir = UpperAscii(DirOf(path));
      if (areas_.IsList(path)) {
        lists_.push_back(path);
      } else if (areas_.InArea(path) && uploads_.count(name)) {
        copies_[name].push_back({dir, path});
      } else if (name == "KOVRA.BAK" && areas_.listDirectories.count(dir)) {
        // A backup is checked for torn records only; its entries are not matched against the
        // files.
        CountTorn(path);
      } else if (UpperAscii(BaseOf(DirOf(path))) == "KOVRA.STATE") {
        // Kovra's own state beside the configuration: journals at rest.
      } else if (!layout_.runFiles.count(path) && !before_.count(path)) {
        ++f_.leftovers;
        Problem("left behind: " + path);
      }
    }
  }

  void CountCopies() {
    for (const auto& [name, count] : uploads_) {
      // operator[] gives a vanished upload an empty vector, so it counts as 0 now. From 2 to 1
      // adds one to lost, from 1 to 3 adds two to doubled.
      int now = static_cast<int>(copies_[name].size());
      if (now == count) continue;
      std::string where;
      for (const Copy& c : copies_[name]) where += " " + c.path;
      if (now < count) f_.lost += count - now;
      if (now > count) f_.doubled += now - count;
      Problem(name + ": " + std::to_string(count) + " at the start, " + std::to_string(now) +
              " now:" + (where.empty() ? " none" : where));
    }
  }

  void CountTorn(const std::string& path) {
    int torn = ScanList(after_.at(path)).tornRecords;
    f_.tornRecords += torn;
    if (torn > 0) Problem(path + ": " + std::to_string(torn) + " torn records");
  }

  void ReadLists() {
    for (const std::string& path : lists_) {
      ListScan scan = ScanList(after_.at(path));
      // at() cannot throw, since lists_ holds only paths that IsList accepted.
      const std::string& owner = areas_.listOwner.at(UpperAscii(path));
      CountTorn(path);
      f_.strayEntries += scan.strayLines;
      if (scan.strayLines > 0)
        Problem(path + ": " + std::to_string(scan.strayLines) + " lines before its first entry");
      // Keyed by the directory the list belongs to, not the one it lies in, so entries from
      // several lists of one directory meet under one key.
      for (ListEntry& e : scan.entries)
        listed_[{owner, UpperAscii(e.name)}].push_back({path, std::move(e)});
    }
  }

  void MatchEntriesToCopies() {
    std::map<std::pair<std::string, std::string>, int> copiesIn;
    for (const auto& [name, copies] : copies_)
      for (const Copy& c : copies) ++copiesIn[{c.directory, name}];
    for (const auto& [key, count] : copiesIn) {
      // Numbers are compared, not mere presence: two copies of a name in one directory need two
      // entries there.
      int entries = listed_.count(key) ? static_cast<int>(listed_.at(key).size()) : 0;
      if (entries < count) {
        f_.unlisted += count - entries;
        Problem(key.second + " in " + key.first + ": no entry in the lists of its directory");
      }
    }
    for (const auto& [key, entries] : listed_) {
      int count = copiesIn.count(key) ? copiesIn.at(key) : 0;
      // An entry without a file gives 1 - 0 = 1 extra; three entries for one file give 2.
      int extra = static_cast<int>(entries.size()) - count;
      if (extra <= 0) continue;
      f_.strayEntries += extra;
      std::string lists;
      for (const Listed& l : entries) lists += " " + l.list;
      Problem(key.second + ": " + std::to_string(entries.size()) + " entries for " +
              std::to_string(count) + " files in " + key.first + ":" + lists);
    }
  }

  void CheckHomes() {
    for (const auto& [name, homes] : expect_.homes) {
      std::multiset<std::string> now;
      for (const Copy& c : copies_[name]) now.insert(c.directory);
      // Multisets, so the number of copies in each directory has to agree as well. A lost upload
      // with a known home is therefore counted here too.
      if (now == homes) continue;
      ++f_.misplaced;
      std::string where;
      for (const std::string& d : now) where += " " + d;
      Problem(name + " belongs in " + *homes.begin() + ", lies in" +
              (where.empty() ? " none" : where));
    }
  }

  void CheckEntryLines() {
    if (expect_.entries.empty()) return;
    for (const auto& [key, entries] : listed_) {
      auto reference = expect_.entries.find(key);
      // An entry the reference run does not have is passed over here; it can still be counted by
      // the matching of entries to copies.
      if (reference == expect_.entries.end()) continue;
      for (const Listed& l : entries) {
        if (l.entry.lines == reference->second) continue;
        ++f_.alteredEntries;
        Problem(key.second + " in " + l.list + ": " + std::to_string(l.entry.lines.size()) +
                " lines unlike the reference run's " + std::to_string(reference->second.size()));
      }
    }
  }

  void CheckArchives() {
    for (const auto& [name, copies] : copies_) {
      for (const Copy& c : copies) {
        std::optional<ArchiveState> state = probe_(c.path);
        if (!state) continue;
        // The two tests are independent, so one archive can count both as damaged and as lacking
        // its description.
        if (!state->sound) {
          ++f_.damaged;
          Problem(c.path + ": the archive does not test clean");
        }
        if (expect_.requireDiz && !state->holdsDiz) {
          ++f_.withoutDiz;
          Problem(c.path + ": no FILE_ID.DIZ");
        }
      }
    }
  }

  // References to the caller's objects, which must outlive the Checker; CheckBoard uses it within
  // a single expression.
  const BoardLayout& layout_;
  const BoardTree& before_;
  const BoardTree& after_;
  const BoardExpectations& expect_;
  const ArchiveProbe& probe_;
  // Must be declared before uploads_, whose initializer reads it; members are initialized in the
  // order of declaration.
  AreaIndex areas_;
  std::map<std::string, int> uploads_;
  std::map<std::string, std::vector<Copy>> copies_;
  std::vector<std::string> lists_;
  std::map<std::pair<std::string, std::string>, std::vector<Listed>> listed_;
  BoardFindings f_;
};

}  // namespace

// When a directory lists a name twice, the later entry replaces the earlier one, so the result
// holds one reference per key.
std::map<std::pair<std::string, std::string>, std::vector<std::string>> EntriesByHome(
    const BoardLayout& layout, const BoardTree& tree) {
  AreaIndex areas(layout);
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> entries;
  for (const auto& [path, bytes] : tree) {
    if (!areas.IsList(path)) continue;
    const std::string& owner = areas.listOwner.at(UpperAscii(path));
    for (ListEntry& e : ScanList(bytes).entries)
      entries[{owner, UpperAscii(e.name)}] = std::move(e.lines);
  }
  return entries;
}

BoardFindings CheckBoard(const BoardLayout& layout, const BoardTree& before, const BoardTree& after,
                         const BoardExpectations& expect, const ArchiveProbe& probe) {
  return Checker(layout, before, after, expect, probe).Run();
}

}  // namespace kovra::testing
