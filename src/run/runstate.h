#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/archive.h"
#include "platform/clock.h"
#include "platform/commands.h"
#include "platform/dosfs.h"
#include "platform/env.h"
#include "platform/filesystem.h"
#include "platform/stopsignal.h"
#include "run/errortrap.h"
#include "run/journal.h"
#include "run/runview.h"

namespace kovra {

// The fields that an option word sets are named in the option table of run/usage.cpp.
struct RunOptions {
  bool interactive = true;
  bool controlling = false;
  bool exactMatch = true;
  int defaultArea = 0;  // 0 = none
  int lowestLimit = 1;
  bool reformat = true;
  bool rewriteDiz = true;
  bool batch = false;               // /BATCH
  bool plan = false;                // /PLAN: decide and explain, touch nothing
  bool json = false;                // /JSON: decisions as JSON records too
  bool makeUpMissing = false;       // /TEST
  bool addUnlisted = false;         // /ADD: uploads no entry names get one before the sort
  bool pauseAfterEntry = false;     // /SLO, and /SLOO, which holds it
  bool waitBeforeDecision = false;  // /SLOO
  bool dizDescriptions = false;     // /DIZ: an empty description is taken from FILE_ID.DIZ
  bool findDuplicates = false;      // /DUP: an upload whose bytes an area holds stays
  std::string commandLine;          // upper-cased command tail
  std::string keywordPad;           // " " for exact matching, else empty
};

constexpr int kMaxSourceAreas = 5;
constexpr int kMaxDestAreas = 50;
constexpr int kMaxKeywords = 400;

struct SourceArea {
  std::string directory;  // ends with a backslash
  std::string refusal;    // why the directory cannot be used, or empty
  std::string listFile;
  std::string listDirectory;  // listFile up to its last backslash, or empty
  int handledCount = 0;
  JournalBinding binding;       // what the area's journal must be bound to
  std::string journalHost;      // the area's journal in the state directory
  bool journalRefused = false;  // a journal there that is not this area's has been named
  // A killed run's leftovers of this area were recovered: some of its steps may not have
  // reached the journal, so an upload already in its area with the same bytes is a finished move.
  bool recovered = false;
};

struct DestArea {
  std::string directory;  // ends with a backslash
  std::string refusal;    // why the directory cannot be used, or empty
  std::string listFile;
  std::string keywordFile;
  std::vector<std::string> keywords;
  int placedCount = 0;
};

// The entry in hand, rebuilt for every entry of a source list.
struct CurrentEntry {
  std::string fileName;
  ArchiveKind archiveKind = ArchiveKind::None;
  std::string filePath;  // where the file lies after placement
  std::string descriptionText;
  std::string infoText;
  int infoLineCount = 0;
  std::string entryHead;
  std::vector<std::string> lines;  // the entry's lines, the first line first
  bool reformatted = false;        // lines rebuilt from the description
  std::string dizTaken;            // the description taken from the archive's FILE_ID.DIZ, or empty
};

struct MatchResult {
  int bestArea = 0;   // 0 = none
  int bestCount = 0;  // 99 or more = forced
};

constexpr int kForcedCount = 99;

// What became of the entries of a run, for the line that sums it up.
struct RunCounts {
  int entries = 0;
  int moved = 0;
  int retained = 0;
  int left = 0;  // written back into the upload list by a decision
  int notFound = 0;
  int failed = 0;  // entries and areas that a failure kept from being handled
};

// The OS services a run uses; real ones in main(), doubles in tests.
struct Platform {
  DosFs& fs;
  Clock& clock;
  StopSource& stop;
  ArchiveWriter& archives;
  ViewFactory& views;
  CommandRunner& commands;
  EnvLookup env;
  JournalRecords journalRecords = JournalRecords::Written;  // an area's, while it is sorted
};

// The command that every upload passes before it is placed (KOVRA_CHECK); no words, no check.
struct UploadCheck {
  std::vector<std::string> command;
  std::chrono::seconds limit{120};
};

class Matcher;
class Duplicates;
class AreaJournal;
class MoveBatch;
class OpenLists;
class DecisionRecords;

// What a view that explains the decisions is told: the reasons of the entry in hand and what the
// run sums up at its end.
struct PlanState {
  MatchExplanation explanation;  // of the entry in hand
  PlanSummary summary;
  std::vector<std::vector<bool>> keywordHit;  // per area, per keyword
  std::vector<int> received;                  // per area
};

// The sort of one upload area as one transaction: what it does is recorded in its journal first,
// the moves wait in the batch until they are durable, and the lists appended to stay open.
struct AreaSort {
  std::unique_ptr<AreaJournal> journal;
  std::unique_ptr<MoveBatch> batch;
  std::unique_ptr<OpenLists> lists;
  uint64_t handledUpTo = 0;  // every entry before this offset of the temporary list is handled
  // The journal or a flush failed: no further upload of the area may move.
  std::string failure;
  bool entryUnlisted = false;  // an entry of the area could be written to no list

  // Before an area: nothing of the one before is carried over but the open batch and lists.
  void Begin() {
    journal.reset();
    handledUpTo = 0;
    failure.clear();
    entryUnlisted = false;
  }
  bool Failed() const { return !failure.empty(); }
};

// The state one run shares between its steps.
struct Run {
  explicit Run(Platform& p, RunView* v = nullptr);
  ~Run();

  // The view the run tells what happens; set before the run does anything.
  RunView& View() const { return *view; }
  // Upload area k and file area k, numbered from 1.
  SourceArea& Source(int k) { return sources.at(static_cast<size_t>(k - 1)); }
  const SourceArea& Source(int k) const { return sources.at(static_cast<size_t>(k - 1)); }
  DestArea& Dest(int k) { return dests.at(static_cast<size_t>(k - 1)); }
  const DestArea& Dest(int k) const { return dests.at(static_cast<size_t>(k - 1)); }

  Platform& platform;
  RunView* view;
  ErrorTrap trap;
  RunOptions options;
  std::vector<SourceArea> sources;
  std::vector<DestArea> dests;
  CurrentEntry entry;
  MatchResult match;
  int descriptionLineCount = 0;
  std::unique_ptr<OutputFile> log;
  std::string logFailure;                      // why kovra.log could not be opened
  std::unique_ptr<DecisionRecords> decisions;  // with /JSON: the records of the decisions
  bool configurationMissing = false;           // KOVRA.CFG could not be opened
  std::unique_ptr<Matcher> matcher;            // built once the keywords are loaded

  AreaSort sort;  // the sort of the upload area in hand
  uint64_t nextSeq = 0;
  RunCounts counts;
  bool entryFailed = false;       // a failure of the entry in hand has been reported
  std::string stateDirectory;     // Kovra's own state (host path)
  std::string configurationHost;  // KOVRA.CFG, absolute
  std::set<int> recovering;       // source areas whose leftovers this run has taken up
  // The names each file area's list holds, by its host path: read once, for areas recovered.
  std::unordered_map<std::string, std::unordered_set<std::string>> listedNames;
  std::unordered_set<std::string> foreignFiles;  // working names held by files not Kovra's
  std::string entryHost;  // the host path of the upload of the entry in hand, once looked for
  // The entry's upload was just looked up and nobody has been asked anything since: the entry's
  // other lookups may take the index as that lookup left it.
  bool lookupsFresh = false;
  uint64_t entryStart = 0;  // the entry in hand within the temporary list
  uint64_t entryEnd = 0;
  std::unordered_set<std::string> brokenLists;  // host paths of lists that may end in a torn line
  std::vector<std::unique_ptr<DirectoryLock>> boardLocks;  // one run per board
  PlanState plan;
  UploadCheck check;
  std::unique_ptr<Duplicates> duplicates;  // with /DUP, made at the first upload compared
  // The host paths of Kovra's own files (upper-cased): a list entry that names one of them names
  // no upload, even when it lies in an upload directory.
  std::unordered_set<std::string> workingFiles;
  std::unordered_set<std::string> workingNames;  // their last components (upper-cased)
};

}  // namespace kovra
