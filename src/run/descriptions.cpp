/*
 * Carries descriptions both ways between the current list entry and the FILE_ID.DIZ inside its
 * archive. One way, the entry's lines become text that is put into the archive; the other way, the
 * bytes read from the archive are cleaned into lines and replace the description in run.entry. A
 * taken description is remembered in dizTaken, which keeps it from being written back. Both ways
 * share the list layout, with facts in columns 1 to 34 and description from column 35, and both
 * report a damaged archive without failing the trap step.
 */
#include "run/descriptions.h"

#include "archive/archive_diz.h"
#include "platform/killpoint.h"
#include "run/jsonreport.h"
#include "run/listformat.h"
#include "run/reformat.h"
#include "run/report.h"

namespace kovra {

namespace {

// Column 35 is index 34; a line of 34 characters or fewer has no description.
std::string FromColumn35(const std::string& line) {
  return line.size() > 34 ? line.substr(34) : std::string();
}

}  // namespace

// A reformatted entry has a known number of description lines; one as read must be searched,
// leaving out its info lines. Empty text makes WriteDiz leave the archive alone.
std::string DizText(const Run& run) {
  std::string text;
  const CurrentEntry& e = run.entry;
  if (e.reformatted) {
    // Facts too long to share a line have line 1 to themselves: no part of them is description.
    const size_t first = FactsStandAlone(e.entryHead) ? 1 : 0;
    // With the facts on a line of their own and 3 description lines, indexes 1 to 3 are taken;
    // what follows them is not description.
    const size_t end = first + static_cast<size_t>(run.descriptionLineCount);
    for (size_t i = first; i < e.lines.size() && i < end; ++i)
      text += FromColumn35(e.lines[i]) + "\r\n";
    return text;
  }
  bool anyText = false;
  for (size_t i = 0; i < e.lines.size(); ++i) {
    const std::string& line = e.lines[i];
    if (IsInfoLine(line)) continue;
    std::string piece = FromColumn35(line);
    if (i == 0 && FactsStandAlone(EntryFacts(line))) {
      // The facts reach past column 34: the description starts after them.
      piece = line.substr(EntryFacts(line).size());
      // On a piece of blanks only, find_first_not_of gives npos; the minimum turns that into the
      // piece's length, and nothing remains.
      piece.erase(0, std::min(piece.find_first_not_of(' '), piece.size()));
    }
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    // Blank lines between others are kept as empty lines, so the text alone cannot show whether it
    // holds any words.
    anyText = anyText || !piece.empty();
    text += piece + "\r\n";
  }
  return anyText ? text : std::string();
}

bool RewritesDiz(const Run& run) {
  return run.entry.archiveKind != ArchiveKind::None && run.options.rewriteDiz &&
         run.entry.dizTaken.empty();
}

// Begins with one empty line, so that lines.back() exists before the first byte is looked at.
std::vector<std::string> DizLines(std::string_view bytes) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto code = static_cast<unsigned char>(bytes[i]);
    if (code == '\r' || code == '\n') {
      // CR LF is one line end, so "A\r\nB" gives two lines; without the skip an empty one would
      // stand between them.
      if (code == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      lines.emplace_back();
    } else if (code == '\t') {
      // A tab counts as one blank, not as a jump to a tab stop.
      lines.back() += ' ';
    } else if (code >= 32 && code != 127) {
      // Other control bytes vanish. Codes from 128 up stay, which needs the unsigned value: as a
      // signed char they would be negative and fail the test.
      lines.back() += bytes[i];
    }
  }
  // For a line of blanks npos + 1 is 0, so it becomes empty and the trimming at both ends can
  // recognise it.
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
  // Cut only after the blank lines at the start are gone, so they do not use up the limit.
  if (lines.size() > kMaxDizLines) lines.resize(kMaxDizLines);
  return lines;
}

// An empty line still adds its blank: "A", "", "B" becomes "A  B" with two.
std::string DizOneLine(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : " ") + Trim(line);
  return text;
}

bool DescriptionEmpty(const CurrentEntry& entry) {
  std::string_view text = entry.descriptionText;
  if (FactsStandAlone(entry.entryHead)) {
    // The first line's text from column 35 begins with the facts' overflow.
    std::string overflow = Trim(entry.entryHead.substr(34));
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    if (text.substr(0, overflow.size()) == overflow) text.remove_prefix(overflow.size());
  }
  return text.find_first_not_of(' ') == std::string_view::npos;
}

namespace {

// The entry's lines as read, with the taken description in them from column 35: after the
// facts on line 1 (or below them, when they run past column 34), before the lines that follow.
std::vector<std::string> LinesWithDiz(const CurrentEntry& e, const std::vector<std::string>& diz) {
  std::vector<std::string> lines;
  size_t next = 0;
  if (FactsStandAlone(e.entryHead)) {
    lines.push_back(e.lines.front());
  } else {
    std::string head = Columns(e.lines.front(), 0, 34);
    // Short facts are filled with blanks, or the description would begin before column 35.
    head.resize(34, ' ');
    lines.push_back(head + diz[next++]);
  }
  for (; next < diz.size(); ++next) lines.push_back(std::string(34, ' ') + diz[next]);
  lines.insert(lines.end(), e.lines.begin() + 1, e.lines.end());
  return lines;
}

}  // namespace

void TakeDizDescription(Run& run, const std::string& host, const std::string& dosPath) {
  CurrentEntry& e = run.entry;
  std::optional<std::string> bytes;
  std::string refused, why;
  bool read = run.trap.Run(why, [&] {
    // Caught inside the step, so the trap sees a damaged archive as a finished step and it only
    // leads to a report.
    try {
      bytes = ReadDiz(run.platform.fs.host(), e.archiveKind, host);
    } catch (const DamagedArchive& damaged) {
      refused = damaged.what();
    }
  });
  if (!read) refused = why;
  if (!refused.empty()) {
    Report(run,
           PaddedName(e.fileName) + "FILE_ID.DIZ not taken: " + WithDosPath(refused, host, dosPath),
           kRed);
    return;
  }
  std::vector<std::string> lines = bytes ? DizLines(*bytes) : std::vector<std::string>{};
  // An archive without the file, or with nothing but blanks in it, leaves the entry as it was,
  // without a message.
  if (lines.empty()) return;
  e.dizTaken = DizOneLine(lines);
  std::string text;
  for (const std::string& line : lines) text += Trim(line) + " ";
  // The pieces as the scan gathers them: each followed by one blank.
  e.descriptionText = text;
  // With reformatting on, the entry's lines stay as read and only the gathered text changes.
  if (!run.options.reformat) e.lines = LinesWithDiz(e, lines);
}

std::string WithDosPath(std::string why, const std::string& host, const std::string& dosPath) {
  // An empty `host` would be found at every position, and the loop would not end.
  if (host.empty() || dosPath.empty()) return why;
  // The search goes on behind the inserted path, so a DOS path that contains the host path is not
  // replaced again.
  for (size_t at = why.find(host); at != std::string::npos;
       at = why.find(host, at + dosPath.size()))
    why.replace(at, host.size(), dosPath);
  return why;
}

// False means only that the trap passed over a failed write. Nothing to write gives true, and so
// does a damaged archive, though that is reported as NoNewDiz.
bool WriteDiz(Run& run, ArchiveKind kind, const std::string& host, const std::string& text,
              const std::string& fileName, const std::string& dosPath, bool fresh) {
  if (kind == ArchiveKind::None || text.empty()) return true;
  std::string damaged, why;
  bool written = run.trap.Run(why, [&] {
    try {
      run.platform.archives.PutDiz(kind, host, text,
                                   fresh ? ArchiveOrigin::JustMovedIn : ArchiveOrigin::Other);
    } catch (const DamagedArchive& e) {
      damaged = e.what();
    }
  });
  // Must be asked before `written`, which is true for a damaged archive as well because the step
  // itself ended normally.
  if (!damaged.empty()) {
    Report(run,
           PaddedName(fileName) + "has no new FILE_ID.DIZ: " + WithDosPath(damaged, host, dosPath),
           kRed, FileDecision(run, Outcome::NoNewDiz, 0, fileName, {}, dosPath));
    return true;
  }
  if (written) KillPoint("diz:written");
  if (!written)
    ReportFailure(
        run, PaddedName(fileName) + "has no new FILE_ID.DIZ: " + WithDosPath(why, host, dosPath),
        "", FileDecision(run, Outcome::NoNewDiz, 0, fileName, {}, dosPath));
  return written;
}

}  // namespace kovra
