#pragma once

namespace kovra {

// SIGWINCH as a flag, so a resize is handled between keys and never inside a screen update.
void InstallResizeSignal();
// Puts back what SIGWINCH did before InstallResizeSignal.
void RemoveResizeSignal();
// True once for each resize (or burst of resizes) since the last call.
bool TakeResizeSignal();
bool ResizeSignalled();

}  // namespace kovra
