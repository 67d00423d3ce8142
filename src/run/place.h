#pragma once

#include "run/runstate.h"

namespace kovra {

// Carries out the match of the entry in hand from source area k: the file is moved into the
// chosen area (or stays, when that area is the source's own directory) and the entry goes to the
// area's list, or the entry goes back to the source list.
void PlaceEntry(Run& run, int k);

// The entry goes back to source area k's list, and its description into its archive there.
void WriteBack(Run& run, int k);

// The one-second pause of /SLO in controlling mode.
void PauseAfterEntry(Run& run);

}  // namespace kovra
