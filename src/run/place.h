#pragma once

#include "run/runstate.h"

namespace kovra {

// Carries out the match of the entry in hand from source area k: the file is moved into the
// chosen area (or stays, when that area is the source's own directory) and the entry goes to the
// area's list, or the entry goes back to the source list.
void PlaceEntry(Run& run, int k);

// The entry goes back to source area k's list, and its description into its archive there.
void WriteBack(Run& run, int k);

// Raw lines of a broken list (entryStart to entryEnd of the temporary list) go back to source area
// k's list unchanged; false when they could not.
bool WriteBackLines(Run& run, int k, const std::vector<std::string>& lines);

// An entry that goes to no list (its file is missing) is recorded as handled.
void SkipEntry(Run& run);

// The one-second pause of /SLO in controlling mode.
void PauseAfterEntry(Run& run);

}  // namespace kovra
