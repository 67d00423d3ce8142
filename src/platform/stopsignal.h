#pragma once

namespace kovra {

// The operator's stop as a signal: SIGINT, SIGTERM and SIGHUP only raise a flag, which the run
// looks at in its next poll, so a stop never cuts a step in half.
void InstallStopSignals();
// A closed standard output or error (kovra /BATCH | head) must not end a sort halfway: SIGPIPE
// only interrupts, and the write that met the closed pipe fails with EPIPE instead.
void SurviveClosedPipes();
bool StopSignalled();
void ClearStopSignal();

// Where the run's polls ask whether the operator has stopped it.
class StopSource {
 public:
  virtual ~StopSource() = default;
  // Takes at most one key (or the signal flag); true when it was the stop.
  virtual bool TakeStop() = 0;
};

// The signal flag alone: the stop of a batch run.
class SignalStopSource : public StopSource {
 public:
  bool TakeStop() override { return StopSignalled(); }
};

}  // namespace kovra
