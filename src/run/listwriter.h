#pragma once

#include <string>
#include <vector>

#include "run/runstate.h"

namespace kovra {

constexpr size_t kRecordLength = 78;

// A list line as the record it is written as: 76 characters, cut or padded, then CR LF.
std::string MakeRecord(const std::string& line);

// Appends lines to the list at `dosPath` (created when missing) after its last byte; a last line
// without its line end gets one first, and a closing Ctrl-Z is written over.
void AppendToList(DosFs& fs, const std::string& dosPath, const std::string& bytes);

// Appends the entry's lines to the list as records. One step of the error trap; false when the
// trap passed over it.
bool AppendEntry(Run& run, const std::string& listPath);

// The FILE_ID.DIZ text of the entry in hand: its description lines from column 35, CR LF after
// each. Empty when the entry has no description lines.
std::string DizText(const Run& run);

// Writes the entry's description into its archive as FILE_ID.DIZ, when the archive is of a known
// kind and rewriting is on. One step of the error trap, apart from AppendEntry.
void RewriteDiz(Run& run);

}  // namespace kovra
