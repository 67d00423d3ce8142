#include "run/driver.h"

#include <cmath>
#include <cstdio>

#include "platform/cp437.h"
#include "platform/overlayfs.h"
#include "run/board.h"
#include "run/config.h"
#include "run/duplicates.h"
#include "run/journal.h"
#include "run/jsonreport.h"
#include "run/listformat.h"
#include "run/listwriter.h"
#include "run/match.h"
#include "run/movebatch.h"
#include "run/report.h"
#include "run/scan.h"
#include "run/state.h"
#include "run/uploadcheck.h"
#include "run/usage.h"
#include "run/viewfacts.h"

namespace kovra {

Run::Run(Platform& p, RunView* v) : platform(p), view(v), trap(p.clock) {
  sort.batch = std::make_unique<MoveBatch>();
  sort.lists = std::make_unique<OpenLists>(p.fs.host());
}
Run::~Run() = default;

namespace {

// The number after the option's first occurrence; one that cannot be read leaves the field as
// it was.
void ReadOptionNumber(Run& run, const OptionRow& option) {
  const std::string& line = run.options.commandLine;
  size_t at = line.find(option.word);
  if (at == std::string::npos) return;
  std::string_view rest = std::string_view(line).substr(at + option.word.size());
  int& target = run.options.*option.number;
  if (!run.trap.Run([&] { target = ReadNumber(rest); }))
    run.View().Warning("the number after " + std::string(option.word) +
                       " is outside -32768 to 32767; " + std::string(option.keptWhenUnreadable));
}

}  // namespace

void EvaluateCommandLine(Run& run) {
  RunOptions& o = run.options;
  if (!o.commandLine.empty()) {
    run.View().Title(kTitleLine);
    for (const OptionRow& option : OptionTable())
      if (option.number != nullptr) ReadOptionNumber(run, option);
  }
  o.interactive = !o.batch && !o.plan;
}

std::string LogHeaderLine(const LocalDateTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%02d-%02d-%04d %02d:%02d:%02d", t.month, t.day, t.year, t.hour,
                t.minute, t.second);
  std::string dashes(20, '-');
  return dashes + " " + text + " " + dashes;
}

namespace {

// The board cannot be sorted at all; nothing of it has been touched.
struct BoardRefused {
  std::string why;
};

// The log is appended to for good: a file that is not a regular one of its own (a FIFO, a link,
// a directory, a second name of a file elsewhere) would take the run's lines, or hang it.
std::string CheckLog(Run& run) {
  FileStat st;
  try {
    st = run.platform.fs.host().Stat("kovra.log");
  } catch (const RunError& e) {
    return e.what();
  }
  if (st.kind == FileKind::Missing) return "";
  if (st.kind != FileKind::Regular)
    return "cannot write kovra.log in " + run.platform.fs.host().CurrentDirectory() +
           ": it is not a regular file";
  if (st.links > 1)
    return "cannot write kovra.log in " + run.platform.fs.host().CurrentDirectory() + ": it has " +
           std::to_string(st.links) + " names";
  return "";
}

void OpenLog(Run& run, const LocalDateTime& started) {
  run.trap.Run([&] {
    try {
      run.log = HoldingLines(run.platform.fs.OpenWrite("kovra.log", WriteMode::Append));
    } catch (const RunError& failure) {
      run.logFailure = failure.what();
      throw;
    }
  });
  WriteLog(run, "");
  WriteLog(run, LogHeaderLine(started));
  WriteLog(run, "");
}

void StopRun(Run& run, int area) {
  const SourceArea& a = run.Source(area);
  const std::string lines[] = {
      "You stopped the routine while working in " + a.listDirectory + " You will",
      "need to edit STOPPED.NEW and STOPPED.OLD in this directory. FILES.LST",
      "may have been deleted!"};
  // The hand edit the defined lines ask for is no longer needed: the next start's recovery does it.
  std::vector<std::string> shown(std::begin(lines), std::end(lines));
  shown.push_back("The next run of Kovra merges STOPPED.NEW and STOPPED.OLD back by itself.");
  run.View().Stopped(shown);
  WriteLog(run, "");
  for (const std::string& line : lines) WriteLog(run, line);
  DosFs& fs = run.platform.fs;
  const std::string temp = InDirectory(a.listDirectory, kTempListName);
  // The journal says which files the stop makes, before it makes them: stop files that a caller
  // uploads are never merged.
  std::string list = fs.Exists(a.listFile) ? a.listFile : "";
  bool tempIsOurs = false;
  run.trap.Run([&] {
    FileSystem& host = fs.host();
    std::optional<JournalContents> j = ReadAreaState(run, area);
    JournalContents state = j ? *j : FreshAreaState(run, area, j);
    FileStat t = host.Stat(fs.Resolve(temp));
    tempIsOurs = state.temp.Is(t);
    if (!list.empty()) state.stoppedNew = FileId::Of(host.Stat(fs.Resolve(list)));
    state.stoppedOld = tempIsOurs ? state.temp : FileId{};
    if (run.sort.journal) {
      run.sort.journal->SetFiles(state);
      run.sort.journal->Sync();
    } else {
      AreaJournal at(host, a.journalHost, state,
                     j ? AreaJournal::Start::GoingOn : AreaJournal::Start::Afresh);
      at.SetFiles(state);
      at.Sync();
    }
  });
  if (!list.empty())
    run.trap.Run([&] { fs.Rename(a.listFile, InDirectory(a.listDirectory, "stopped.new")); });
  if (tempIsOurs)
    run.trap.Run([&] { fs.Rename(temp, InDirectory(a.listDirectory, "stopped.old")); });
}

// 1204 as "1,204".
std::string Thousands(int n) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<size_t>(at), ",");
  return digits;
}

// The one line that sums up a run on standard error, for a scheduled run's mail or journal.
void SumUp(Run& run) {
  if (run.View().Explains()) return;  // a plan sums itself up
  const RunCounts& c = run.counts;
  run.View().Warning(Thousands(c.entries) + (c.entries == 1 ? " entry: " : " entries: ") +
                     Thousands(c.moved) + " moved, " + Thousands(c.retained) + " retained, " +
                     Thousands(c.left) + " left in the upload areas, " + Thousands(c.notFound) +
                     " not found, " + Thousands(c.failed) + " failed");
}

int Aborted(Run& run, const AbortRun& abort) {
  WriteHeldLinesAtEnd(run);
  std::string cause = abort.cause;
  if (run.configurationMissing)
    cause += "; Kovra runs in the board's directory, the one that holds KOVRA.CFG, and " +
             run.platform.fs.host().CurrentDirectory() + " holds none";
  run.View().Aborted(kAbortMessage, cause);
  return kExitAborted;
}

void StartPlan(Run& run) {
  run.plan.received.assign(run.dests.size(), 0);
  run.plan.keywordHit.clear();
  for (const DestArea& a : run.dests) run.plan.keywordHit.emplace_back(a.keywords.size(), false);
}

PlanSummary EndPlan(Run& run) {
  PlanSummary s = run.plan.summary;
  for (size_t d = 0; d < run.dests.size(); ++d) {
    const DestArea& a = run.dests[d];
    PlanSummary::Area line{
        static_cast<int>(d) + 1, a.directory, a.keywordFile, run.plan.received[d], {}};
    for (size_t k = 0; k < a.keywords.size(); ++k)
      if (!run.plan.keywordHit[d][k]) line.unusedKeywords.push_back(a.keywords[k]);
    s.areas.push_back(std::move(line));
  }
  return s;
}

// A default area that names no area is no default at all; the run goes on as it would anyway.
void WarnAboutTheDefaultArea(const Run& run) {
  int area = run.options.defaultArea;
  int areas = static_cast<int>(run.dests.size());
  if (area == 0 || (area >= 1 && area <= areas)) return;
  run.View().Warning("the default area " + std::to_string(area) + " names no file area (there " +
                     (areas == 1 ? "is 1" : "are " + std::to_string(areas)) +
                     "); no file is placed by default");
}

// The set-up questions start from the settings the command line gave; the answers replace them.
void AskSetUp(Run& run) {
  RunOptions& o = run.options;
  const SetUpSettings answered = run.View().SetUp(
      {o.controlling, o.defaultArea, o.exactMatch, o.lowestLimit, o.reformat, o.rewriteDiz});
  o.controlling = answered.controlling;
  o.defaultArea = answered.defaultArea;
  o.exactMatch = answered.exactMatch;
  o.lowestLimit = answered.lowestLimit;
  o.reformat = answered.reformat;
  o.rewriteDiz = answered.rewriteDiz;
}

void SortAreas(Run& run) {
  if (run.options.interactive) run.View().DrawScreen();
  ReadConfiguration(run);
  if (std::string why = PrepareState(run, true); !why.empty()) throw BoardRefused{why};
  run.platform.archives.UseStateDirectory(run.stateDirectory);
  if (run.options.interactive) AskSetUp(run);
  WarnAboutTheDefaultArea(run);
  RefuseUnusableDirectories(run);
  NoteWorkingFiles(run);
  // What a plan would remove it does not name: it removes nothing.
  if (!run.options.plan) RemoveLeftoverTemporaries(run);
  run.options.keywordPad = run.options.exactMatch ? " " : "";
  LoadKeywords(run);
  run.matcher = std::make_unique<Matcher>(run.dests, run.options.keywordPad);
  StartPlan(run);
  for (int k = 1; k <= static_cast<int>(run.sources.size()); ++k) {
    PollStop(run, k);
    if (ScanSourceArea(run, k) == ScanEnd::Normal) FinishArea(run, k);
  }
  SaveDuplicateCache(run);
  run.View().Summarised(EndPlan(run));
}

}  // namespace

namespace {

// The run over `platform`, with the command line read.
int Sort(Platform& platform, const CommandLine& command, RunOptions options) {
  Run run(platform);
  run.options = std::move(options);
  const RunStateFacts facts(run);  // what the interactive screen reads: it outlives the view
  std::unique_ptr<RunView> view;
  if (run.options.plan) {
    view = run.options.json ? platform.views.MakeJsonPlanView() : platform.views.MakePlanView();
  } else if (run.options.batch) {
    view = platform.views.MakeBatchView();
  } else {
    std::string whyNot;
    view = platform.views.MakeInteractiveView(facts, whyNot);
    if (!view) {
      platform.views.MakeBatchView()->Warning(whyNot);
      return kExitUsage;
    }
  }
  run.view = view.get();
  platform.fs.SetWarn([&run](const std::string& line) { run.View().Warning(line); });
  if (std::string why = PrepareUploadCheck(run); !why.empty()) {
    run.View().Warning(why + ". Nothing was touched.");
    return kExitUsage;
  }
  if (!LockBoard(run)) return kExitUsage;
  std::string why = CheckLog(run);
  if (why.empty() && run.options.json) why = CheckDecisionLog(run);
  if (why.empty()) why = UnwritablePlace(run);
  if (!why.empty()) {
    run.View().Warning(why + ". Nothing was touched.");
    return kExitUsage;
  }
  int stoppedArea = 0;
  try {
    const LocalDateTime started = platform.clock.Now();
    OpenLog(run, started);
    if (run.options.json) StartDecisionRecords(run, started);
    EvaluateCommandLine(run);
    for (const std::string& word : command.unknownWords)
      run.View().Warning(UnknownOptionWarning(word));
    SortAreas(run);
    WriteHeldDecisions(run);
    WriteHeldLines(run);
    SumUp(run);
    run.View().Finished();
    return run.counts.failed > 0 ? kExitFailures : kExitNormal;
  } catch (const OperatorStop& stop) {
    stoppedArea = stop.area;
  } catch (const AbortRun& abort) {
    int status = Aborted(run, abort);
    SumUp(run);
    return status;
  } catch (const BoardRefused& refused) {
    WriteHeldLinesAtEnd(run);
    run.View().Warning(refused.why + ". Nothing was sorted.");
    return kExitUsage;
  }
  try {
    run.sort.batch->Flush(run, run.sort.handledUpTo);
    run.sort.lists->CloseAll();
    WriteHeldDecisions(run);
    StopRun(run, stoppedArea);
    WriteHeldLines(run);
  } catch (const AbortRun& abort) {
    return Aborted(run, abort);
  }
  SumUp(run);
  return kExitStopped;
}

}  // namespace

int RunKovra(Platform& platform, const std::vector<std::string>& args) {
  const CommandLine command = ReadCommandLine(args);
  if (AnswerInfoRequest(command, *platform.views.MakeBatchView())) return kExitNormal;
  RunOptions options;
  options.commandLine = command.tail;
  SetFlagOptions(options);
  if (!options.plan) return Sort(platform, command, std::move(options));
  // A plan is the same run over a file system that keeps every change in memory: the board is
  // read as the run would read it and nothing of it is written, locked or logged.
  if (options.makeUpMissing) {
    platform.views.MakePlanView()->Warning(
        "/PLAN touches nothing, and /TEST would make up missing uploads: leave out one of them");
    return kExitUsage;
  }
  OverlayFileSystem overlay(platform.fs.host());
  DosFs fs(overlay, platform.fs.env(), [](const std::string&) {});
  CheckingArchiveWriter archives(platform.archives, [&overlay](const std::string& path) {
    std::string board;
    try {
      board = overlay.BoardFileOf(path);
    } catch (const RunError&) {
      // Nothing there: the write's own steps meet that.
    }
    return board;
  });
  // The upload check is named at the plan's start and run for no upload.
  PassingCommandRunner commands(platform.commands);
  Platform dry{fs, platform.clock, platform.stop, archives, platform.views, commands, platform.env};
  dry.journalRecords = JournalRecords::HeldUntilClosed;
  return Sort(dry, command, std::move(options));
}

}  // namespace kovra
