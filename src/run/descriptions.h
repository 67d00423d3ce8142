#pragma once

// An entry's description as its archive receives it: the FILE_ID.DIZ text, whether the entry
// gets one, and the writing of it.

#include <string>

#include "run/runstate.h"

namespace kovra {

// The FILE_ID.DIZ text of the entry in hand: its description lines from column 35, CR LF after
// each. Empty when the entry has no description lines.
std::string DizText(const Run& run);

// Whether the entry in hand gets its description written into its archive.
bool RewritesDiz(const Run& run);

// Writes `text` as FILE_ID.DIZ into the archive at `host`. One step of the error trap; a
// damaged archive is no failure of the run: it is reported, and the file stays as it is.
// `fresh`: the archive was just moved in by this run and no other name of it stays.
bool WriteDiz(Run& run, ArchiveKind kind, const std::string& host, const std::string& text,
              const std::string& fileName, const std::string& dosPath, bool fresh);

// A reason that names the archive's host path, naming its DOS path `dosPath` instead (when
// known), as the sysop's lists and configuration name it.
std::string WithDosPath(std::string why, const std::string& host, const std::string& dosPath);

}  // namespace kovra
