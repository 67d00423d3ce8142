// The real binary's decisions as JSON: a plan's standard output and a batch run's kovra.jsonl read
// by Python's json and by jq, with code page 437 names and descriptions, and a batch run killed
// at random moments leaving no torn line and no decision that the lists do not hold.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/e2e.h"
#include "platform/cp437.h"
#include "support/boardcopy.h"
#include "support/kovrachild.h"
#include "support/rng.h"
#include "support/tempdir.h"

namespace kovra::testing {
namespace {

// Reads JSON lines strictly (UTF-8, one object per line, each line ended; a file not made yet has
// none) and, unless told "plan", checks that every decision is held by the list it names: the
// file area's list for an entry placed there, the upload list for one that went back. Prints one
// line per record: outcome, then text. Exit 1 and the reason on the first fault.
constexpr const char* kChecker = R"PY(
import json, sys
try:
    data = open(sys.argv[1], 'rb').read()
except FileNotFoundError:
    data = b''
plan = sys.argv[2:] == ['plan']
if data and not data.endswith(b'\n'):
    sys.exit('a torn last line: %r' % data[-80:])
back = {'written_back', 'already_exists', 'unsafe_name', 'could_not_be_moved'}
lists = {}
def names(path):
    if path not in lists:
        try:
            raw = open(path, 'rb').read()
        except FileNotFoundError:
            raw = b''
        lists[path] = {l.split(b' ')[0].upper() for l in raw.split(b'\r\n') if l[:1] not in (b' ', b'')}
    return lists[path]
for n, line in enumerate(data.split(b'\n')[:-1]):
    record = json.loads(line.decode('utf-8', 'strict'))
    if not isinstance(record, dict):
        sys.exit('line %d is no object' % n)
    if record['type'] != 'decision':
        print(record['type'])
        continue
    held = None
    if record['outcome'] in ('moved', 'retained'):
        held = record['destination']['listHost']
    elif record['outcome'] in back:
        held = record['source']['listHost']
    if held and not plan and record['name'].encode('cp437').upper() not in names(held):
        sys.exit('line %d: %s is not in %s' % (n, record['name'], held))
    print(record['outcome'], record['text'])
)PY";

std::string Check(const TempDir& scratch, const std::string& file, int* status,
                  const std::string& mode = "") {
  scratch.Write("check.py", kChecker);
  return Shell("python3 '" + scratch.path() + "/check.py' '" + file + "' " + mode + " 2>&1",
               status);
}

// The decision lines of a log (code page 437, CR LF), as UTF-8 lines.
std::string LogDecisions(const TempDir& scratch, const std::string& log) {
  scratch.Write("log.py", R"PY(
import sys
for line in open(sys.argv[1], 'rb').read().split(b'\r\n'):
    if line and not line.startswith(b' ') and not line.startswith(b'-----'):
        print(line.decode('cp437'))
)PY");
  return Shell("python3 '" + scratch.path() + "/log.py' '" + log + "'");
}

struct SampleBoard {
  SampleBoard() {
    std::filesystem::copy(std::string(KOVRA_SOURCE_DIR) + "/examples/board", dir.path(),
                          std::filesystem::copy_options::recursive);
  }
  Outcome Run(std::vector<std::string> args) const {
    Launch launch{dir.path(), std::move(args)};
    launch.env = {{"KOVRA_DRIVE_C", dir.path() + "/c"}, {"KOVRA_DRIVE_D", dir.path() + "/d"}};
    return RunKovraBinary(launch);
  }
  // Adds an entry whose name and description hold code page 437 letters and control bytes.
  void AddStrangeEntry() const {
    std::string description;
    for (int c = 128; c < 256; ++c) description += static_cast<char>(c);
    std::string first = "\x8E\x99.ZIP";  // ÄÖ.ZIP
    first.resize(34, ' ');
    first += "GAME arcade \x01\x02\x07\x1b[31m \x7f";
    first.resize(76, ' ');
    std::vector<std::string> lines{first};
    for (size_t at = 0; at < description.size(); at += 32)
      lines.push_back(std::string(34, ' ') + description.substr(at, 32));
    std::ofstream list(dir.path() + "/c/UPLOAD/FILES.LST", std::ios::binary | std::ios::app);
    for (std::string& line : lines) {
      line.resize(76, ' ');
      list << line << "\r\n";
    }
    std::ofstream(dir.path() + "/c/UPLOAD/\x8E\x99.ZIP", std::ios::binary) << "not a zip";
  }
  TempDir dir;
};

// The text plan's decision lines: after the title, not indented, up to the summary.
std::string TextPlanDecisions(const std::string& out) {
  std::string decisions;
  std::istringstream in(out);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (++n <= 2 || line.empty() || line[0] == ' ') continue;
    if (line.rfind("Plan: ", 0) == 0) break;
    decisions += line + "\n";
  }
  return decisions;
}

// Each record's outcome and text, as the checker prints them.
std::string OutcomesAndTexts(const std::string& checked, std::string* texts) {
  std::istringstream in(checked);
  std::string line, outcomes;
  while (std::getline(in, line)) {
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;  // the summary
    outcomes += line.substr(0, blank) + "\n";
    *texts += line.substr(blank + 1) + "\n";
  }
  return outcomes;
}

TEST(JsonE2eTest, APlanParsesLineByLineAndHoldsTheTextPlansDecisions) {
  SampleBoard b;
  b.AddStrangeEntry();
  Outcome text = b.Run({"/PLAN"});
  Outcome json = b.Run({"/PLAN", "/JSON"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, text.err);
  b.dir.Write("plan.jsonl", json.out);
  int status = 0;
  std::string checked = Check(b.dir, b.dir.path() + "/plan.jsonl", &status, "plan");
  ASSERT_EQ(status, 0) << checked;
  std::string texts;
  std::string outcomes = OutcomesAndTexts(checked, &texts);
  EXPECT_EQ(texts, TextPlanDecisions(text.out));
  EXPECT_EQ(
      outcomes,
      "moved\nmoved\nmoved\nmoved\nmoved\nmoved\nwritten_back\nwritten_back\nnot_found\n"
      "already_exists\nwritten_back\nmoved\nmoved\nno_new_diz\nretained\nmoved\nwritten_back\n");
  // jq reads every line as one value, the summary last.
  EXPECT_EQ(Shell("jq -c .type '" + b.dir.path() + "/plan.jsonl' | sort | uniq -c | tr -s ' '"),
            " 17 \"decision\"\n 1 \"summary\"\n");
  // The strange entry, kept as it was read: its name and lines as the console shows them.
  b.dir.Write("kept.jsonl", b.Run({"/PLAN", "/JSON", "/R-"}).out);
  std::string description;
  for (int c = 128; c < 256; ++c) description += static_cast<char>(c);
  EXPECT_EQ(Shell("jq -r 'select(.type == \"decision\" and .outcome == \"moved\" and "
                  "(.name | startswith(\"\u00C4\"))) | "
                  ".name, .lines[0], "
                  "(.lines[1:] | map(.[34:]) | join(\"\"))' '" +
                  b.dir.path() + "/kept.jsonl'"),
            Cp437ToUtf8("\x8E\x99.ZIP") + "\n" +
                Cp437ToUtf8("\x8E\x99.ZIP" + std::string(28, ' ') +
                            "GAME arcade \x01\x02\x07\x1b[31m \x7f") +
                "\n" + Cp437ToUtf8(description) + "\n");
}

TEST(JsonE2eTest, ABatchRunsRecordsAreTheLogsDecisionsAndTheReadmeListsTheNewFiles) {
  SampleBoard b;
  b.AddStrangeEntry();
  Outcome run = b.Run({"/BATCH", "/JSON"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string jsonl = b.dir.path() + "/kovra.jsonl";
  int status = 0;
  std::string checked = Check(b.dir, jsonl, &status);
  ASSERT_EQ(status, 0) << checked;
  std::string texts;
  OutcomesAndTexts(checked, &texts);
  EXPECT_EQ(texts, LogDecisions(b.dir, b.dir.path() + "/kovra.log"));
  // A second run is run 2; the README's one-liner lists only its new files.
  b.Run({"/BATCH", "/JSON"});
  EXPECT_EQ(Shell("jq -s 'map(.run) | unique' -c '" + jsonl + "'"), "[1,2]\n");
  EXPECT_EQ(Shell("cd '" + b.dir.path() +
                  "' && jq -rs '(map(.run) | max) as $r | map(select(.run == $r and (.outcome == "
                  "\"moved\" or .outcome == \"retained\"))) | group_by(.destination.area)[] | "
                  "\"\\(.[0].destination.directory): \\(map(.name) | join(\" \"))\"' kovra.jsonl"),
            "C:\\NEWUP\\: BBSLIST.ZIP\n");
}

// Killed at random moments of a measured run: every line whole and held by the lists, right
// after the kill and after the run that finishes the sort.
TEST(JsonE2eTest, KillsLeaveNoTornLineAndNoDecisionTheListsDoNotHold) {
  const BoardTemplate board({11, 240});
  const std::string options = "/BATCH /Z- /JSON";
  double duration = 0;
  board.Reference(options, &duration);
  Rng rng(SeedFrom("KOVRA_KILL_SEED", 20261225));
  const int kills = CountFrom("KOVRA_JSON_KILLS", 24);
  TempDir scratch;
  int recordsKept = 0;
  for (int i = 0; i < kills; ++i) {
    std::unique_ptr<BoardCopy> copy = board.FreshCopy();
    const KovraLaunch launch = copy->Launch(options);
    const double delay = rng.Fraction() * duration;
    pid_t pid = StartKovra(launch);
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    ::kill(pid, SIGKILL);
    WaitForKovra(pid);
    const std::string jsonl = launch.dir + "/kovra.jsonl";
    int status = 0;
    std::string checked = Check(scratch, jsonl, &status);
    EXPECT_EQ(status, 0) << "kill " << i << " at " << delay << " s: " << checked;
    recordsKept += static_cast<int>(std::count(checked.begin(), checked.end(), '\n'));
    ASSERT_EQ(copy->RunToEnd(options), 0) << copy->Output();
    checked = Check(scratch, jsonl, &status);
    EXPECT_EQ(status, 0) << "after kill " << i << ": " << checked;
  }
  std::cout << kills << " kills in " << duration << " s runs kept " << recordsKept << " records\n";
}

}  // namespace
}  // namespace kovra::testing
