#include "run/descriptions.h"

#include "platform/killpoint.h"
#include "run/jsonreport.h"
#include "run/listformat.h"
#include "run/reformat.h"
#include "run/report.h"

namespace kovra {

namespace {

std::string FromColumn35(const std::string& line) {
  return line.size() > 34 ? line.substr(34) : std::string();
}

}  // namespace

std::string DizText(const Run& run) {
  std::string text;
  const CurrentEntry& e = run.entry;
  if (e.reformatted) {
    // Facts too long to share a line have line 1 to themselves: no part of them is description.
    const size_t first = FactsStandAlone(e.entryHead) ? 1 : 0;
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
      piece.erase(0, std::min(piece.find_first_not_of(' '), piece.size()));
    }
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    anyText = anyText || !piece.empty();
    text += piece + "\r\n";
  }
  return anyText ? text : std::string();
}

bool RewritesDiz(const Run& run) {
  return run.entry.archiveKind != ArchiveKind::None && run.options.rewriteDiz;
}

std::string WithDosPath(std::string why, const std::string& host, const std::string& dosPath) {
  if (host.empty() || dosPath.empty()) return why;
  for (size_t at = why.find(host); at != std::string::npos;
       at = why.find(host, at + dosPath.size()))
    why.replace(at, host.size(), dosPath);
  return why;
}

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
