#pragma once

#include <string_view>

#include "run/runstate.h"

namespace kovra {

// Takes the board for this run: the current directory and every list directory the
// configuration names, each with an advisory lock that dies with the process. False, with a
// warning naming the process that holds it, when another run has the board; nothing has been
// touched then.
bool LockBoard(Run& run);

// The first place of the board that this user may not write (the log, a list's directory, an
// area's directory or a list), as a line for the sysop; empty when the board can be sorted.
// Warns once when a list belongs to another user.
std::string UnwritablePlace(Run& run);

// Marks the areas whose directories must not be used (one that maps to the host's root
// directory, as an empty line of KOVRA.CFG does, or one reached through a symbolic link), with a
// warning for each.
void RefuseUnusableDirectories(Run& run);

// Notes the host paths of every file of Kovra's own that the configuration puts in reach of a
// list entry: the configuration, the log, keyword files and every list with its companions.
void NoteWorkingFiles(Run& run);

// Whether host path `host` is one of the files NoteWorkingFiles noted: asked by the name first,
// so that most paths are told apart without upper-casing them whole.
bool IsWorkingFile(const Run& run, std::string_view host);

// Finishes the FILE_ID.DIZ rewrites that killed runs recorded, and removes the temporary files
// they left, in the directories of the configuration.
// Only one run works on a board at a time, so every one of them is a leftover.
void RemoveLeftoverTemporaries(Run& run);

}  // namespace kovra
