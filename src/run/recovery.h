#pragma once

#include <string>

#include "run/runstate.h"

namespace kovra {

constexpr std::string_view kJournalName = "kovra.jnl";
constexpr std::string_view kStoppedNewName = "stopped.new";
constexpr std::string_view kStoppedOldName = "stopped.old";

// Before source area k is sorted: what a killed, aborted or stopped run left of the area goes back
// into its list, and whatever that run had begun is finished. Every step of it can be cut short
// by another kill: the next run picks up again from what it finds.
void RecoverArea(Run& run, int k);

}  // namespace kovra
