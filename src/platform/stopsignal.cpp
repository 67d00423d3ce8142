/*
 * Signal handlers here do no more than set a flag or nothing at all, and the run polls
 * StopSignalled. The flag stays raised until ClearStopSignal.
 */
#include "platform/stopsignal.h"

#include <signal.h>

#include <atomic>

namespace kovra {

namespace {

volatile sig_atomic_t stopFlag = 0;

extern "C" void OnStopSignal(int) {
  stopFlag = 1;
}

extern "C" void OnBrokenPipe(int) {}

}  // namespace

// A handler rather than SIG_IGN, which programs that Kovra starts would inherit.
void SurviveClosedPipes() {
  struct sigaction action {};
  action.sa_handler = OnBrokenPipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
}

void InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART, a blocking read or write that a stop interrupts can return EINTR instead
  // of resuming.
  action.sa_flags = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

bool StopSignalled() {
  return stopFlag != 0;
}

void ClearStopSignal() {
  stopFlag = 0;
}

}  // namespace kovra
