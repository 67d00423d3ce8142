#pragma once

#include <string>

#include "run/runstate.h"

namespace kovra {

// Before source area k is sorted: what a killed, aborted or stopped run left of the area goes back
// into its list, and whatever that run had begun is finished. Every step of it can be cut short
// by another kill: the next run picks up again from what it finds.
void RecoverArea(Run& run, int k);

}  // namespace kovra
