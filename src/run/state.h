#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "run/journal.h"
#include "run/runstate.h"

namespace kovra {

// Kovra's own state lives here, beside KOVRA.CFG, where callers cannot upload: no DOS name can
// be this one, and only the run's user may enter it.
constexpr std::string_view kStateDirectoryName = "kovra.state";

// Binds every source area to its journal in the state directory and, when `create`, makes the
// directory (mode 0700) if it is missing. Empty on success; otherwise why the board cannot be
// sorted.
std::string PrepareState(Run& run, bool create);

// The host path `host` as an absolute one (relative paths are below the current directory).
std::string AbsoluteHost(Run& run, const std::string& host);

// The journal of source area k as it stands, or nothing; a journal that is not this area's is
// named in one warning and taken for none.
std::optional<JournalContents> ReadAreaState(Run& run, int k);

// An empty journal header for source area k, keeping what `before` knew of its backup.
JournalContents FreshAreaState(const Run& run, int k, const std::optional<JournalContents>& before);

// Source area k's journal at rest (nothing left over), keeping what it knew of the backup.
void RestAreaState(Run& run, int k);

// The source area (numbered from 1) whose journal says it made the file `st`, or 0.
int AreaThatMade(Run& run, const FileStat& st);

}  // namespace kovra
