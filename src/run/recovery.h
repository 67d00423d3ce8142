#pragma once

#include <string>

#include "run/runstate.h"

namespace kovra {

// Before source area k is sorted: what a killed, aborted or stopped run left of the area goes back
// into its list, and whatever that run had begun is finished. Every step of it can be cut short
// by another kill: the next run picks up again from what it finds.
void RecoverArea(Run& run, int k);

// What RecoverArea would put back into source area k's list, found without changing anything
// (for a plan); each file it comes from is named in a notice.
std::string PlannedRecovery(Run& run, int k);

}  // namespace kovra
