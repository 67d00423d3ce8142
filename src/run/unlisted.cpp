#include "run/unlisted.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>

#include "archive/archive_diz.h"
#include "platform/colours.h"
#include "platform/dirindex.h"
#include "platform/killpoint.h"
#include "platform/posix.h"
#include "run/board.h"
#include "run/descriptions.h"
#include "run/journal.h"
#include "run/jsonreport.h"
#include "run/listformat.h"
#include "run/listwriter.h"
#include "run/movebatch.h"
#include "run/reformat.h"
#include "run/report.h"
#include "run/state.h"

namespace kovra {

namespace {

constexpr size_t kDescriptionColumn = 34;
constexpr size_t kDescriptionWidth = 41;
constexpr size_t kMaxEntryLines = 25;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

struct Word {
  size_t start = 0;
  std::string_view text;
};

std::vector<Word> WordsOf(std::string_view line) {
  std::vector<Word> words;
  size_t at = 0;
  while ((at = line.find_first_not_of(' ', at)) != std::string_view::npos) {
    size_t end = std::min(line.find(' ', at), line.size());
    words.push_back({at, line.substr(at, end - at)});
    at = end;
  }
  return words;
}

// Digits, grouped by commas or not.
bool IsSize(std::string_view word, bool& grouped) {
  if (word.empty() || !IsDigit(word.front()) || !IsDigit(word.back())) return false;
  grouped = word.find(',') != std::string_view::npos;
  return std::all_of(word.begin(), word.end(), [](char c) { return IsDigit(c) || c == ','; });
}

// Three groups of digits between one separator: 12-25-26, 25.12.2026, 2026/12/25.
struct DateShape {
  char separator = 0;
  std::string_view groups[3];
};

bool IsDate(std::string_view word, DateShape& shape) {
  size_t first = word.find_first_of("-/.");
  if (first == std::string_view::npos) return false;
  shape.separator = word[first];
  size_t second = word.find(shape.separator, first + 1);
  if (second == std::string_view::npos || word.find(shape.separator, second + 1) != word.npos)
    return false;
  shape.groups[0] = word.substr(0, first);
  shape.groups[1] = word.substr(first + 1, second - first - 1);
  shape.groups[2] = word.substr(second + 1);
  for (std::string_view g : shape.groups)
    if (g.empty() || g.size() > 4 || !std::all_of(g.begin(), g.end(), IsDigit)) return false;
  return true;
}

int NumberOf(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

std::string TwoDigits(int n) {
  std::string text = std::to_string(n % 100);
  return text.size() < 2 ? "0" + text : text;
}

std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<size_t>(at), ",");
  return digits;
}

std::string DateText(const FactsLayout& layout, const LocalDateTime& d) {
  std::string year = layout.longYear ? std::to_string(d.year) : TwoDigits(d.year);
  std::string month = TwoDigits(d.month), day = TwoDigits(d.day);
  const char s = layout.separator;
  switch (layout.order) {
    case FactsLayout::DateOrder::DayMonthYear:
      return day + s + month + s + year;
    case FactsLayout::DateOrder::YearMonthDay:
      return year + s + month + s + day;
    case FactsLayout::DateOrder::MonthDayYear:
      break;
  }
  return month + s + day + s + year;
}

}  // namespace

void LayoutLearner::See(std::string_view firstLine) {
  // Every entry of a list is seen: the facts' words are walked in place, nothing is kept.
  std::string_view facts = EntryFacts(firstLine);
  std::optional<Word> size, date;
  DateShape shape;
  bool grouped = false;
  // The first word is the name; the facts after it are taken in the order the list has them.
  size_t at = std::min(facts.find(' '), facts.size());
  while (!date && (at = facts.find_first_not_of(' ', at)) != std::string_view::npos) {
    size_t end = std::min(facts.find(' ', at), facts.size());
    Word w{at, facts.substr(at, end - at)};
    at = end;
    bool wordGrouped = false;
    if (!size && IsSize(w.text, wordGrouped)) {
      size = w;
      grouped = wordGrouped;
    } else if (IsDate(w.text, shape)) {
      date = w;
    }
  }
  if (!size || !date) return;
  size_t start = size->start, end = size->start + size->text.size();
  // Two sizes of different lengths tell how the list aligns them.
  if (seen_ && end - start != lastSizeEnd_ - lastSizeStart_) {
    if (end == lastSizeEnd_) {
      layout_.sizeLeft = false;
      alignmentKnown_ = true;
    } else if (start == lastSizeStart_) {
      layout_.sizeLeft = true;
      alignmentKnown_ = true;
    }
  }
  lastSizeStart_ = start;
  lastSizeEnd_ = end;
  seen_ = true;
  layout_.sizeStart = start;
  layout_.sizeEnd = end;
  layout_.sizeGrouped = grouped;
  layout_.dateStart = date->start;
  layout_.separator = shape.separator;
  layout_.longYear = shape.groups[2].size() == 4;
  if (shape.groups[0].size() == 4) {
    layout_.order = FactsLayout::DateOrder::YearMonthDay;
    layout_.longYear = true;
  } else {
    if (NumberOf(shape.groups[0]) > 12) dayFirstSeen_ = true;
    layout_.order = FactsLayout::DateOrder::MonthDayYear;
  }
}

FactsLayout LayoutLearner::Layout() const {
  FactsLayout layout = layout_;
  if (dayFirstSeen_ && layout.order == FactsLayout::DateOrder::MonthDayYear)
    layout.order = FactsLayout::DateOrder::DayMonthYear;
  return layout;
}

std::string FactsOf(const FactsLayout& layout, std::string_view name, uint64_t size,
                    const LocalDateTime& date) {
  std::string line(name);
  std::string sizeText = layout.sizeGrouped ? Grouped(size) : std::to_string(size);
  size_t at = layout.sizeLeft ? layout.sizeStart
                              : layout.sizeEnd - std::min(layout.sizeEnd, sizeText.size());
  // A name or a size longer than the list's columns pushes what follows it to the right.
  line.resize(std::max(at, line.size() + 1), ' ');
  line += sizeText;
  line.resize(std::max(layout.dateStart, line.size() + 1), ' ');
  line += DateText(layout, date);
  return line;
}

std::vector<std::string> NewEntryLines(const std::string& facts, std::string_view description) {
  std::vector<std::string> lines{facts};
  std::vector<Word> words = WordsOf(description);
  if (words.empty()) return lines;
  if (facts.size() < kDescriptionColumn) lines.front().resize(kDescriptionColumn, ' ');
  // Facts that fill the columns of the description keep line 1 to themselves.
  std::string* line = nullptr;
  if (facts.size() <= kDescriptionColumn) line = &lines.front();
  for (const Word& w : words) {
    std::string_view text = w.text.substr(0, kDescriptionWidth);
    bool fits = line != nullptr &&
                (line->size() == kDescriptionColumn ||
                 line->size() + 1 + text.size() <= kDescriptionColumn + kDescriptionWidth);
    if (!fits) {
      if (lines.size() == kMaxEntryLines) break;
      lines.push_back(std::string(kDescriptionColumn, ' '));
      line = &lines.back();
    }
    if (line->size() > kDescriptionColumn) *line += ' ';
    *line += text;
  }
  return lines;
}

bool IsDosFileName(std::string_view name) {
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string_view::npos && ext.empty()) return false;
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) ||
           std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
  };
  if (!std::all_of(base.begin(), base.end(), allowed) ||
      !std::all_of(ext.begin(), ext.end(), allowed))
    return false;
  // DOS opens its devices under these names, whatever the extension.
  std::string device = UpperAscii(base);
  static const std::unordered_set<std::string> kDevices = {
      "CON",  "PRN",  "AUX",  "NUL",  "CLOCK$", "COM1", "COM2", "COM3",
      "COM4", "COM5", "COM6", "COM7", "COM8",   "COM9", "LPT1", "LPT2",
      "LPT3", "LPT4", "LPT5", "LPT6", "LPT7",   "LPT8", "LPT9"};
  return kDevices.count(device) == 0;
}

std::string DescriptionOfUnlistedUpload(Run& run, const std::string& uploadHost) {
  const ArchiveKind kind = ArchiveKindOf(posix::BaseName(uploadHost));
  if (!run.options.dizDescriptions || kind == ArchiveKind::None) return "";
  std::optional<std::string> bytes;
  try {
    bytes = ReadDiz(run.platform.fs.host(), kind, uploadHost);
  } catch (const RunError&) {
    // Left empty: the scan tries the archive again and tells why it cannot be taken.
    return "";
  }
  return bytes ? DizOneLine(DizLines(*bytes)) : "";
}

namespace {

// What a list holds: the names its entries give (upper-cased) and the layout of its facts.
struct ListSurvey {
  NameTable names;  // found case-blind, in a fraction of the room a set of strings takes
  LayoutLearner layout;
};

void Survey(std::string_view line, ListSurvey& survey) {
  if (line.empty() || IsContinuation(line)) return;
  survey.names.Insert(std::string_view(line).substr(0, std::min(line.find(' '), line.size())),
                      std::nullopt);
  survey.layout.See(line);
}

// The lines of a list held in memory, ended as ListReader ends them (CR LF, CR or LF).
template <class Each>
void SurveyBytes(std::string_view bytes, Each&& each) {
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = std::min(bytes.find_first_of("\r\n", at), bytes.size());
    each(bytes.substr(at, end - at));
    at = end + (bytes.substr(end, 2) == "\r\n" ? 2 : 1);
  }
}

struct Addition {
  std::string name;  // as the list gives it
  std::vector<std::string> lines;
};

// The message of a file whose name may be longer than the column of names.
std::string NameColumn(std::string_view name) {
  return name.size() < 15 ? PaddedName(name) : std::string(name) + " ";
}

// The host directory of a configured directory (which ends with a backslash).
std::string HostDirectory(Run& run, const std::string& dosDirectory) {
  return posix::DirName(run.platform.fs.Resolve(dosDirectory + "X"));
}

// The names that the other lists of the directory `dir` hold: those of another upload area there
// and those of a file area there (its retained files). An upload one of them lists is no stray.
std::unordered_set<std::string> NamesListedBeside(Run& run, int k, const std::string& dir) {
  std::vector<std::string> lists;
  for (int j = 1; j <= static_cast<int>(run.sources.size()); ++j)
    if (j != k && run.Source(j).refusal.empty())
      run.trap.Run([&] {
        if (HostDirectory(run, run.Source(j).directory) == dir)
          lists.push_back(run.Source(j).listFile);
      });
  for (const DestArea& d : run.dests)
    if (d.refusal.empty())
      run.trap.Run([&] {
        if (HostDirectory(run, d.directory) == dir) lists.push_back(d.listFile);
      });
  std::unordered_set<std::string> names;
  for (const std::string& list : lists)
    run.trap.Run([&] {
      if (!run.platform.fs.Exists(list)) return;
      ListReader reader(run.platform.fs.OpenRead(list));
      std::string line;
      while (reader.Next(line))
        if (!line.empty() && !IsContinuation(line)) names.insert(UpperAscii(FileNameOf(line)));
    });
  return names;
}

// The names of the uploads that a step in any area's journal still has to finish (a move into
// this directory or out of it, an entry to list): the recovery of that area lists them where they
// belong, so they are no strays. A name is taken for pending in every directory; that only puts
// an addition off until the journals are at rest.
std::unordered_set<std::string> PendingNames(Run& run) {
  std::unordered_set<std::string> pending;
  for (int j = 1; j <= static_cast<int>(run.sources.size()); ++j)
    run.trap.Run([&] {
      std::optional<JournalContents> journal = ReadAreaState(run, j);
      if (!journal) return;
      for (const Intent& i : journal->intents) {
        for (const std::string* host : {&i.sourceHost, &i.destHost})
          if (!host->empty()) pending.insert(UpperAscii(posix::BaseName(*host)));
        SurveyBytes(i.append.bytes, [&](std::string_view line) {
          if (!line.empty() && !IsContinuation(line)) pending.insert(UpperAscii(FileNameOf(line)));
        });
      }
    });
  return pending;
}

// The uploads of source area k that `survey` names no entry for, each with the lines of its new
// entry; what is passed over for a reason of its own gets a line.
std::vector<Addition> FindUnlisted(Run& run, int k, const ListSurvey& survey) {
  const SourceArea& a = run.Source(k);
  FileSystem& host = run.platform.fs.host();
  std::vector<Addition> added;
  std::string dir;
  std::vector<std::string> names;
  if (!run.trap.Run([&] {
        dir = HostDirectory(run, a.directory);
        names = host.ListIndexed(dir);
      }))
    return added;
  // Of the spellings of one DOS name, the one a lookup of the name finds: the exact one, else the
  // first in byte order.
  std::map<std::string, std::string> unlisted;
  for (std::string& name : names) {
    // Hidden files: a Linux program's dot files are no uploads.
    if (name.empty() || name.front() == '.' || survey.names.Find(name)) continue;
    std::string upper = UpperAscii(name);
    auto [at, fresh] = unlisted.try_emplace(upper, name);
    if (!fresh && at->second != upper && (name == upper || name < at->second)) at->second = name;
  }
  if (unlisted.empty()) return added;
  for (const std::string& name : NamesListedBeside(run, k, dir)) unlisted.erase(name);
  for (const std::string& name : PendingNames(run)) unlisted.erase(name);
  const FactsLayout layout = survey.layout.Layout();
  for (const auto& [upper, name] : unlisted) {
    std::string path = JoinPath(dir, name);
    FileStat st;
    if (!run.trap.Run([&] { st = host.Stat(path); }) || st.kind != FileKind::Regular) continue;
    if (IsWorkingFile(run, path) || run.sort.batch->IsPending(path)) continue;
    if (!IsDosFileName(name)) {
      Report(run, NameColumn(name) + "is not a DOS file name, not added to " + a.listFile, kRed);
      continue;
    }
    WriterCheck writers = WriterCheck::Unknown;
    run.trap.Run([&] { writers = host.CheckWritersOf(path, st); });
    if (writers == WriterCheck::HasWriter) {
      Report(run, PaddedName(upper) + "is still being uploaded, not added to " + a.listFile, kRed);
      continue;
    }
    LocalDateTime date = LocalTimeOf(st.mtimeNs / 1'000'000'000);
    added.push_back({upper, NewEntryLines(FactsOf(layout, upper, st.size, date),
                                          DescriptionOfUnlistedUpload(run, path))});
  }
  return added;
}

void ReportAdded(Run& run, int k, const std::vector<Addition>& added) {
  for (const Addition& add : added)
    Report(run, PaddedName(add.name) + " added to " + run.Source(k).listFile, kCyan,
           FileDecision(run, Outcome::Added, k, add.name, MakeRecords(add.lines),
                        run.Source(k).directory + add.name));
}

std::string RecordsOf(const std::vector<Addition>& added) {
  std::string bytes;
  for (const Addition& add : added) bytes += MakeRecords(add.lines);
  return bytes;
}

// The append goes into the area's journal, as it stands at rest, before it is made: a kill in the
// middle leaves a step that the next run's recovery finishes, so nothing is added twice or torn.
bool RecordAppend(Run& run, int k, Intent& i) {
  const SourceArea& a = run.Source(k);
  FileSystem& host = run.platform.fs.host();
  if (a.journalHost.empty()) return true;
  return run.trap.Run([&] {
    std::optional<JournalContents> j = ReadAreaState(run, k);
    JournalContents state = j ? *j : FreshAreaState(run, k, j);
    for (const Intent& old : state.intents) i.seq = std::max(i.seq, old.seq);
    i.seq = std::max(i.seq, run.nextSeq) + 1;
    run.nextSeq = i.seq;
    AreaJournal journal(host, a.journalHost, state,
                        j ? AreaJournal::Start::GoingOn : AreaJournal::Start::Afresh);
    journal.Record(i);
    journal.Sync();
    if (!j) host.SyncDirectory(run.stateDirectory);
  });
}

}  // namespace

bool AddUnlistedUploads(Run& run, int k) {
  const SourceArea& a = run.Source(k);
  DosFs& fs = run.platform.fs;
  FileSystem& host = fs.host();
  ListSurvey survey;
  std::string listHost;
  if (!run.trap.Run([&] {
        listHost = fs.Resolve(a.listFile);
        ListReader reader(host.OpenRead(listHost));
        std::string line;
        while (reader.Next(line)) Survey(line, survey);
      }) ||
      run.brokenLists.count(listHost) != 0)
    return true;
  std::vector<Addition> added = FindUnlisted(run, k, survey);
  if (added.empty()) return true;
  Intent i;
  i.action = Intent::Action::WriteBack;
  const int mark = run.trap.failures();
  bool rolledBack = true;
  bool written = run.trap.Run([&] { i.append = PlanAppend(host, listHost, RecordsOf(added)); }) &&
                 RecordAppend(run, k, i);
  if (written) {
    KillPoint("add:recorded");
    written = run.trap.Run([&] { ApplyAppend(host, i.append, rolledBack); });
  }
  if (!written) {
    if (!rolledBack) run.brokenLists.insert(listHost);
    for (const Addition& add : added)
      ReportFailure(run, PaddedName(add.name) + "could not be added to " + a.listFile,
                    CauseSince(run, mark, "the list ends in a torn line"));
    return true;
  }
  KillPoint("add:listed");
  ReportAdded(run, k, added);
  // The new entries are on the disk before the area's journal is begun afresh without their step.
  std::string why;
  // One file and its directory: a flush of the whole file system would wait for others' writes.
  if (!run.trap.Run(why, [&] {
        host.OpenWrite(listHost, WriteMode::Existing)->Sync();
        host.SyncDirectory(posix::DirName(listHost));
      })) {
    ++run.counts.failed;
    std::string text = "Area " + a.directory + " is not sorted: the entries added to " +
                       a.listFile + " could not be made durable: " + why;
    run.View().Warning(text);
    WriteLog(run, text);
    return false;
  }
  return true;
}

}  // namespace kovra
