#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "run/runstate.h"

namespace kovra {

enum class ScanEnd {
  Skipped,      // the list was missing, empty or broken from its start: it is as it was
  Normal,       // the list was read to its end (or its broken rest kept): finish the area
  Interrupted,  // a step was passed over: temp.kvr keeps what was not handled
};

// Sorts every entry of source area k (numbered from 1).
ScanEnd ScanSourceArea(Run& run, int k);

// After a normal scan: the area's list holds the entries written back, temp.kvr becomes kovra.bak.
void FinishArea(Run& run, int k);

}  // namespace kovra
