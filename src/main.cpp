/*
 * Builds the real console, file system, clock, command runner and archive writer, and hands them
 * to RunKovra as one Platform; its result is the exit status.
 */
#include <clocale>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/clock.h"
#include "platform/commands.h"
#include "platform/console.h"
#include "platform/dosfs.h"
#include "platform/filesystem.h"
#include "platform/stopsignal.h"
#include "run/driver.h"
#include "ui/batchview.h"
#include "ui/views.h"

int main(int argc, char** argv) {
  using namespace kovra;
  std::setlocale(LC_ALL, "");
  InstallStopSignals();
  SurviveClosedPipes();
  auto console = MakeRealConsole();
  auto host = MakeRealFileSystem();
  DosFs fs(*host, ProcessEnv,
           [&](const std::string& line) { console->ErrorLine(ErrorStreamLine(line)); });
  auto clock = MakeRealClock();
  SignalStopSource stop;
  auto commands = MakeRealCommandRunner();
  // Works on `host` rather than on the DosFs around it, since the writer takes host paths.
  auto archives = MakeRealArchiveWriter(*host, ProcessEnv, commands.get());
  RealViewFactory views(*console);
  Platform platform{fs, *clock, stop, *archives, views, *commands, ProcessEnv};
  // argv[0], the program's name, is left out.
  return RunKovra(platform, std::vector<std::string>(argv + 1, argv + argc));
}
