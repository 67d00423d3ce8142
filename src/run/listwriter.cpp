#include "run/listwriter.h"

#include "run/scan.h"

namespace kovra {

std::string MakeRecord(const std::string& line) {
  std::string record = line.substr(0, 76);
  record.resize(76, ' ');
  record += "\r\n";
  return record;
}

void AppendToList(DosFs& fs, const std::string& dosPath, const std::string& bytes) {
  std::string host = fs.Resolve(dosPath);
  FileSystem& files = fs.host();
  uint64_t length = files.Kind(host) == FileKind::Regular ? files.Length(host) : 0;
  std::string tail = length == 0 ? "" : files.ReadAt(host, length >= 2 ? length - 2 : 0, 2);
  if (!tail.empty() && tail.back() == kEndOfFileMark) {
    // DOS editors close a text file with Ctrl-Z; what followed it would be hidden from readers.
    std::string lineEnd = tail.size() == 2 && tail[0] != '\n' ? "\r\n" : "";
    files.OpenWrite(host, WriteMode::Update)->WriteAt(length - 1, lineEnd + bytes);
    return;
  }
  std::string lineEnd;
  if (!tail.empty() && tail.back() == '\r') lineEnd = "\n";
  if (!tail.empty() && tail.back() != '\r' && tail.back() != '\n') lineEnd = "\r\n";
  files.OpenWrite(host, WriteMode::Append)->Write(lineEnd + bytes);
}

bool AppendEntry(Run& run, const std::string& listPath) {
  return run.trap.Run([&] {
    std::string records;
    records.reserve(run.entry.lines.size() * kRecordLength);
    for (const std::string& line : run.entry.lines) records += MakeRecord(line);
    AppendToList(run.platform.fs, listPath, records);
  });
}

namespace {

std::string FromColumn35(const std::string& line) {
  return line.size() > 34 ? line.substr(34) : std::string();
}

}  // namespace

std::string DizText(const Run& run) {
  std::string text;
  const CurrentEntry& e = run.entry;
  if (e.reformatted) {
    for (size_t i = 0; i < e.lines.size() && i < static_cast<size_t>(run.descriptionLineCount); ++i)
      text += FromColumn35(e.lines[i]) + "\r\n";
    return text;
  }
  bool anyText = false;
  for (const std::string& line : e.lines) {
    if (IsInfoLine(line)) continue;
    std::string piece = FromColumn35(line);
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    anyText = anyText || !piece.empty();
    text += piece + "\r\n";
  }
  return anyText ? text : std::string();
}

void RewriteDiz(Run& run) {
  if (run.entry.archiveKind == ArchiveKind::None || !run.options.rewriteDiz) return;
  std::string diz = DizText(run);
  if (diz.empty()) return;
  run.trap.Run([&] {
    run.platform.archives.PutDiz(run.entry.archiveKind, run.platform.fs.Resolve(run.entry.filePath),
                                 diz, ArchiveOrigin::Other);
  });
}

}  // namespace kovra
