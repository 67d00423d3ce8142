#pragma once

// An entry's description as its archive receives it: the FILE_ID.DIZ text, whether the entry
// gets one, and the writing of it.

#include <string>
#include <string_view>
#include <vector>

#include "run/runstate.h"

namespace kovra {

// The FILE_ID.DIZ text of the entry in hand: its description lines from column 35, CR LF after
// each. Empty when the entry has no description lines.
std::string DizText(const Run& run);

// Whether the entry in hand gets its description written into its archive: not when it came from
// there.
bool RewritesDiz(const Run& run);

// The most description lines an entry carries.
constexpr size_t kMaxDizLines = 19;

// The lines of a FILE_ID.DIZ as an entry takes them: code page 437 bytes with every control
// character but the line ends dropped (a tab parts words like a blank), blanks at the lines' ends
// and blank lines before and after the text left out, at most kMaxDizLines.
std::vector<std::string> DizLines(std::string_view bytes);

// The lines of a FILE_ID.DIZ on one line, each trimmed, parted by single blanks.
std::string DizOneLine(const std::vector<std::string>& lines);

// Whether the entry in hand has no description of its own (the facts that run past the
// description column are none).
bool DescriptionEmpty(const CurrentEntry& entry);

// For an entry with no description of its own whose upload (at `host`, DOS path `dosPath`) is an
// archive holding a FILE_ID.DIZ: the entry's description becomes that text, and its lines hold
// it unless they are re-formatted. A FILE_ID.DIZ that cannot be read is left, with one line.
void TakeDizDescription(Run& run, const std::string& host, const std::string& dosPath);

// Writes `text` as FILE_ID.DIZ into the archive at `host`. One step of the error trap; a
// damaged archive is no failure of the run: it is reported, and the file stays as it is.
// `fresh`: the archive was just moved in by this run and no other name of it stays.
bool WriteDiz(Run& run, ArchiveKind kind, const std::string& host, const std::string& text,
              const std::string& fileName, const std::string& dosPath, bool fresh);

// A reason that names the archive's host path, naming its DOS path `dosPath` instead (when
// known), as the sysop's lists and configuration name it.
std::string WithDosPath(std::string why, const std::string& host, const std::string& dosPath);

}  // namespace kovra
