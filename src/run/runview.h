#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/colours.h"

namespace kovra {

// Why the matching of one entry decided as it did: for a plan and the records of /JSON. The
// keywords are held by their places in the areas' keyword files, which live for the run: only the
// view that prints them needs their text.
struct MatchExplanation {
  enum class Rule { SingleWinner, Tie, UnderLowestLimit, NoHits };
  Rule rule = Rule::NoHits;
  int bestCount = 0;  // the highest count of any area
  int lowestLimit = 1;
  int defaultArea = 0;  // the area the default rule chose instead, or 0
  struct Area {
    int area = 0;
    std::string_view directory;  // the area's, as the run holds it
    int count = 0;               // its keywords that hit: hitKeywords[firstHit, firstHit + count)
    const std::vector<std::string>* keywordFile = nullptr;  // the area's keywords
    size_t firstHit = 0;
  };
  std::vector<Area> leaders;  // the highest counts first: the leader and those near it
  // The places in their keyword files of the leaders' keywords that hit, leader after leader,
  // each leader's in keyword-file order.
  std::vector<int> hitKeywords;
  std::string dizDescription;  // the description taken from FILE_ID.DIZ (/DIZ), or empty

  // The nth keyword of `leader` that hit.
  std::string_view Keyword(const Area& leader, size_t n) const {
    return (*leader.keywordFile)[static_cast<size_t>(hitKeywords[leader.firstHit + n])];
  }
  int KeywordPlace(const Area& leader, size_t n) const { return hitKeywords[leader.firstHit + n]; }
};

// What a whole plan would do, after its entries.
struct PlanSummary {
  struct Area {
    int area = 0;
    std::string directory;
    std::string keywordFile;
    int received = 0;
    std::vector<std::string> unusedKeywords;  // keywords that hit no entry of the plan
  };
  std::vector<Area> areas;
  int entries = 0;
  int ties = 0;
  int underLowestLimit = 0;
  int byDefault = 0;
  int noHits = 0;
  int missing = 0;
  // The mistakes in the configuration and the keyword files that leave keywords dead, as told on
  // standard error at the start.
  std::vector<std::string> deadKeywordWarnings;
  // A keyword that did not hit an entry but would have if the punctuation marks beside it counted
  // as blanks: "GAME" next to "a comma" in `entries` entries.
  struct PunctuationHint {
    int area = 0;     // from 1
    int keyword = 0;  // its place in the area's keyword file, from 0
    std::string text;
    std::string marks;
    int entries = 0;
  };
  std::vector<PunctuationHint> punctuationHints;  // in the order first met
};

// What became of one file, as its console line tells it. New outcomes go at the end, with their
// names in the table of run/jsonreport.cpp.
enum class Outcome {
  Moved,
  Retained,
  WrittenBack,  // too few hits: the entry went back into its upload list
  NotFound,
  AlreadyExists,
  CouldNotBeMoved,
  UnsafeName,
  StillBeingUploaded,
  CouldNotBeListed,
  CouldNotBeWrittenBack,
  CouldNotBeRemoved,
  NoNewDiz,
  SameAs,             // /DUP: its bytes are already on the board
  FailedUploadCheck,  // KOVRA_CHECK refused it
  NotChecked,         // the run was stopped during its check
  Added,              // /ADD: an entry was appended to its list
};

// One decision as a record, told alongside its console line to the views and the scripts that
// read decisions as data. Texts are code page 437, as the lists hold them; a host path is empty
// where the DOS path reaches no host directory. The record only points into the run's tables
// and the entry it is about: it is made for the one call that reports it.
struct Decision {
  Outcome outcome = Outcome::Moved;
  std::string_view text;  // the console line
  std::string_view name;
  int sourceArea = 0;  // from 1; 0 when the line is about a file no upload area holds any more
  std::string_view sourceDirectory, sourceDirectoryHost;
  std::string_view sourceList, sourceListHost;
  int area = 0;                  // the file area it went to or was meant for, from 1; 0 for none
  std::string_view destination;  // that area's directory, or where the archive lies
  std::string_view destinationHost;
  std::string_view destinationList, destinationListHost;  // the area's list, when it is an area
  bool matched = false;  // the entry's keywords were counted: the fields below hold
  int hits = 0;          // the most hits of any area
  enum class Chosen { ByHits, ByDefault, ByOperator } chosen = Chosen::ByHits;
  const MatchExplanation* why = nullptr;  // set when matched
  // The entry as written, told without the blanks that pad its records: the lines of the entry
  // in hand, or else its list records, CR LF after each.
  const std::vector<std::string>* entryLines = nullptr;
  std::string_view records;
  std::string_view cause;  // of a failure, when the run knows it
};

// What the operator typed at the prompt for an area: the field (blanks where nothing was typed),
// how many characters were typed, and the key that ended the edit (Enter 13, Esc 27).
struct AreaAnswer {
  std::string text;
  int length = 0;
  int exitKey = 27;
};

// The settings that the interactive run's set-up questions ask for: as the command line left
// them when asked, as the operator answered them after.
struct SetUpSettings {
  bool controlling = false;
  int defaultArea = 0;  // 0 = none
  bool exactMatch = true;
  int lowestLimit = 1;
  bool reformat = true;
  bool rewriteDiz = true;
};

// What the interactive screen reads of the run while it shows it: the areas, their counts, the
// entry in hand and the settings in force. The run answers from its own state, so what is shown
// is always what the run holds at that moment. Areas are numbered from 1.
class RunFacts {
 public:
  virtual ~RunFacts() = default;
  virtual int SourceAreaCount() const = 0;
  virtual int FileAreaCount() const = 0;
  // The directories end with a backslash.
  virtual std::string_view SourceDirectory(int k) const = 0;
  virtual std::string_view FileAreaDirectory(int area) const = 0;
  virtual int HandledCount(int k) const = 0;    // entries of upload area k handled so far
  virtual int PlacedCount(int area) const = 0;  // uploads placed in file area `area` so far
  // The first line of the entry in hand, as read.
  virtual std::string_view EntryFirstLine() const = 0;
  virtual bool Reformats() const = 0;   // entries are re-formatted from their descriptions
  virtual int DefaultArea() const = 0;  // 0 = none; it may name no area
};

// What the run tells about itself. The run only says what happened; a view decides how it looks:
// the batch view prints console lines, the panes view paints the interactive screen.
class RunView {
 public:
  virtual ~RunView() = default;

  // A line of plain text on standard output: no colour, nothing of the run (the usage).
  virtual void Text(std::string_view line) = 0;
  // The title line, when the command line is not empty.
  virtual void Title(std::string_view title) = 0;
  // A decision about one file, in its console colour; the log has it too.
  virtual void Report(std::string_view text, int colour) = 0;
  // A notice about an area; the log has it too.
  virtual void Notice(std::string_view text) = 0;
  // A line for the operator that is no decision (a setting that cannot be used, a drive without
  // a mapping): one line of plain text on standard error, without the "kovra: " prefix.
  virtual void Warning(std::string_view text) = 0;

  // Source area k (from 1) is being sorted.
  virtual void SourceAreaStarted(int k) = 0;
  // The entry in hand (its file was found) is shown, with the area's handled count.
  virtual void EntryShown(int k) = 0;
  // Line `lineNumber` (from 2) of the entry in hand, as read, shown while the operator controls.
  virtual void DescriptionLine(int lineNumber, std::string_view line) = 0;
  // The re-formatted lines of the entry in hand, shown while the operator controls.
  virtual void LinesMade(const std::vector<std::string>& lines) = 0;
  // Area `area` took the lead with `count` hits; `leader` counts the leaders of this entry from 1.
  virtual void NewLeader(int leader, int area, int count) = 0;
  // The operator chose the source's own area: its placed count is shown.
  virtual void PlacedCountShown(int area) = 0;

  // Waits until the operator has typed a line and pressed Enter; false when input has ended.
  virtual bool WaitForEnter() = 0;
  // A moment where the operator should see the screen as it is (a poll, a pause).
  virtual void Refresh() = 0;
  // The lines held back for fewer writes go out now: the run is at a point where they count.
  virtual void Flush() {}
  // The operator's stop: the screen is cleared and these lines are shown.
  virtual void Stopped(const std::vector<std::string>& lines) = 0;
  // The error trap gave up: `message` in red, and why on standard error.
  virtual void Aborted(std::string_view message, std::string_view cause) = 0;

  // The interactive run's own steps; a batch run has none of them. The windows, drawn before the
  // configuration is read:
  virtual void DrawScreen() {}
  // The areas listed and the set-up questions asked about `asked`: the settings as answered.
  virtual SetUpSettings SetUp(const SetUpSettings& asked) { return asked; }
  // Controlling mode: the operator is asked for an area for the entry in hand.
  virtual AreaAnswer AskArea() { return {}; }
  // Takes at most one key typed ahead; true when it was the operator's stop.
  virtual bool StopKeyTyped() { return false; }
  // The run has ended normally.
  virtual void Finished() {}

  // A dry run (/PLAN): the reasons for the decision just reported, and the totals at its end.
  // Whether the view explains each decision (a plan's): the run then gathers the reasons, and
  // the entries' lines, which such a view does not show, need not be re-formatted.
  virtual bool Explains() const { return false; }
  virtual void Explained(const MatchExplanation&) {}
  // /JSON: the decision just reported, as a record.
  virtual void Decided(const Decision&) {}
  virtual void Summarised(const PlanSummary&) {}
};

// A view that shows nothing, for a run whose steps are only used for what they find out.
class NullView : public RunView {
 public:
  void Text(std::string_view) override {}
  void Title(std::string_view) override {}
  void Report(std::string_view, int) override {}
  void Notice(std::string_view) override {}
  void Warning(std::string_view) override {}
  void SourceAreaStarted(int) override {}
  void EntryShown(int) override {}
  void DescriptionLine(int, std::string_view) override {}
  void LinesMade(const std::vector<std::string>&) override {}
  void NewLeader(int, int, int) override {}
  void PlacedCountShown(int) override {}
  bool WaitForEnter() override { return false; }
  void Refresh() override {}
  void Stopped(const std::vector<std::string>&) override {}
  void Aborted(std::string_view, std::string_view) override {}
};

// Makes the view of a run once it knows whether the run is interactive.
class ViewFactory {
 public:
  virtual ~ViewFactory() = default;
  virtual std::unique_ptr<RunView> MakeBatchView() = 0;
  // The batch view of a dry run: the decisions, their reasons and the area notices.
  virtual std::unique_ptr<RunView> MakePlanView() = 0;
  // The view of a dry run with /JSON: one JSON object per decision on standard output, then one
  // for the summary.
  virtual std::unique_ptr<RunView> MakeJsonPlanView() = 0;
  // The interactive screen of the run that `facts` tell of (they outlive the view), or null with
  // the reason when it cannot be shown here.
  virtual std::unique_ptr<RunView> MakeInteractiveView(const RunFacts& facts,
                                                       std::string& whyNot) = 0;
};

}  // namespace kovra
