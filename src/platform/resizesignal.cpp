/*
 * Turns SIGWINCH into a flag that the handler raises and ordinary code polls, with the former
 * action kept for removal. TakeResizeSignal consumes the flag, while ResizeSignalled only looks.
 */
#include "platform/resizesignal.h"

#include <signal.h>

namespace kovra {

namespace {

volatile sig_atomic_t resized = 0;
struct sigaction previous {};
bool installed = false;

extern "C" void OnResizeSignal(int) {
  resized = 1;
}

}  // namespace

void InstallResizeSignal() {
  if (installed) return;
  struct sigaction action {};
  action.sa_handler = OnResizeSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &action, &previous);
  installed = true;
  resized = 0;
}

void RemoveResizeSignal() {
  if (!installed) return;
  sigaction(SIGWINCH, &previous, nullptr);
  installed = false;
}

bool TakeResizeSignal() {
  if (resized == 0) return false;
  // Cleared before the caller acts, so a resize during its redraw is reported next time.
  resized = 0;
  return true;
}

bool ResizeSignalled() {
  return resized != 0;
}

}  // namespace kovra
