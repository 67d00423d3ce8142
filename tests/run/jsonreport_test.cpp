// Decisions as JSON records: a plan's records on standard output, a real run's in kovra.jsonl,
// each line whole and held back until the lists hold what it says.
#include "run/jsonreport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "platform/cp437.h"
#include "support/sortboard.h"

namespace kovra {
namespace {

using Json = nlohmann::json;
using testing::FakeBoard;
using testing::First;
using testing::kHeader;
using testing::Lines;
using testing::More;
using testing::Records;
using testing::SortBoard;

// Every road of an entry on one board: moved, retained, a tie and no hit written back, not
// found, an unsafe name, a name listed twice, and a file already in its area.
struct RoadsBoard : SortBoard {
  RoadsBoard() {
    host.AddFile("UP/FILES.LST",
                 Records({First("GAME.ZIP", "An arcade shooter game"), More("with levels"),
                          First("TOOL.ZIP", "Disk backup"), First("SYSOP.ZIP", "For the sysop"),
                          First("TIE.ZIP", "A disk game"), First("NONE.ZIP", "Nothing at all"),
                          First("GONE.ZIP", "Disk backup"), First("..\\X.ZIP", "Disk"),
                          First("GAME.ZIP", "The game again"), First("USED.ZIP", "Disk backup")}));
    for (const char* name :
         {"GAME.ZIP", "TOOL.ZIP", "SYSOP.ZIP", "TIE.ZIP", "NONE.ZIP", "USED.ZIP"})
      Upload(name);
    host.AddFile("UTILS/USED.ZIP", "another one");
  }
};

// Each line of `text` parsed on its own; a line that is not JSON fails the test.
std::vector<Json> ParsedLines(const std::vector<std::string>& lines) {
  std::vector<Json> parsed;
  for (const std::string& line : lines) {
    Json j = Json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    parsed.push_back(j);
  }
  return parsed;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  EXPECT_EQ(at, text.size()) << "a line without its end: " << text.substr(at);
  return lines;
}

// The decision lines of a log: after the header, without the causes under failures.
std::vector<std::string> LogDecisions(const std::string& log) {
  std::vector<std::string> lines;
  std::string rest = log.substr(kHeader.size());
  for (size_t at = 0; at < rest.size();) {
    size_t end = rest.find("\r\n", at);
    std::string line = rest.substr(at, end - at);
    if (line.rfind("  ", 0) != 0) lines.push_back(Cp437ToUtf8(line));
    at = end + 2;
  }
  return lines;
}

std::vector<std::string> Texts(const std::vector<Json>& records, const char* name) {
  std::vector<std::string> values;
  for (const Json& r : records)
    values.push_back(r[name].is_string() ? r[name].get<std::string>() : r[name].dump());
  return values;
}

TEST(JsonPlanTest, StandardOutputHoldsOneRecordPerDecisionThenTheSummary) {
  RoadsBoard b;
  ASSERT_EQ(b.Sort({"/PLAN"}), kExitNormal);
  std::vector<std::string> text;
  for (size_t i = 2; i < b.console.lines.size(); ++i)
    if (b.console.lines[i].foreground >= 0) text.push_back(Cp437ToUtf8(b.console.lines[i].text));
  b.console.lines.clear();
  ASSERT_EQ(b.Sort({"/PLAN", "/JSON"}), kExitNormal);
  // Nothing but JSON on standard output: no title, no reasons, no summary text.
  EXPECT_TRUE(b.console.lines.empty()) << b.console.lines.front().text;
  std::vector<Json> records = ParsedLines(b.console.data);
  ASSERT_FALSE(records.empty());
  const Json summary = records.back();
  records.pop_back();
  EXPECT_EQ(Texts(records, "text"), text);
  EXPECT_EQ(Texts(records, "outcome"),
            (std::vector<std::string>{"moved", "moved", "retained", "written_back", "written_back",
                                      "not_found", "unsafe_name", "not_found", "already_exists"}));
  EXPECT_EQ(Texts(records, "rule"),
            (std::vector<std::string>{"single_winner", "single_winner", "single_winner", "tie",
                                      "no_hits", "null", "null", "null", "single_winner"}));
  EXPECT_EQ(summary["type"], "summary");
  // The second GAME.ZIP finds its file gone with the first.
  EXPECT_EQ(summary["entries"], 6);
  EXPECT_EQ(summary["missing"], 2);
  EXPECT_EQ(summary["areas"][0]["received"], 1);
  EXPECT_EQ(summary["warnings"], Json::array());
}

TEST(JsonPlanTest, ARecordNamesTheEntryItsAreasTheLeadersAndTheLinesAsWritten) {
  RoadsBoard b;
  ASSERT_EQ(b.Sort({"/PLAN", "/JSON"}), kExitNormal);
  Json game = Json::parse(b.console.data.at(0));
  EXPECT_EQ(game["name"], "GAME.ZIP");
  EXPECT_EQ(game["source"], Json::parse(R"({"area":1,"directory":"UP\\","directoryHost":"UP",
      "list":"UP\\FILES.LST","listHost":"UP/FILES.LST"})"));
  EXPECT_EQ(game["destination"], Json::parse(R"({"area":1,"directory":"GAMES\\",
      "directoryHost":"GAMES","list":"GAMES\\FILES.LST","listHost":"GAMES/FILES.LST"})"));
  EXPECT_EQ(game["hits"], 3);
  EXPECT_EQ(game["chosen"], "hits");
  EXPECT_EQ(game["leaders"], Json::parse(R"([{"area":1,"directory":"GAMES\\","hits":3,
      "keywords":["GAME","ARCADE","SHOOTER"]}])"));
  // Re-formatted as the run would write it, and without the blanks that pad the records.
  EXPECT_EQ(
      game["lines"],
      Json::parse(
          R"(["GAME.ZIP                          An   arcade   shooter   game  with levels"])"));
  Json tie = Json::parse(b.console.data.at(3));
  EXPECT_TRUE(tie["destination"].is_null());
  EXPECT_EQ(tie["leaders"].size(), 2u);
  Json gone = Json::parse(b.console.data.at(5));
  EXPECT_TRUE(gone["hits"].is_null());
  EXPECT_TRUE(gone["leaders"].is_null());
}

// The leaders are the areas within one hit of the best, wherever they stand among many areas:
// here in the first half of the first eight, alone in the second half of the second eight, and
// in the last three of 19, with the areas one hit short of them left out. A leader's keywords come
// in keyword-file order.
TEST(JsonPlanTest, TheLeadersAreFoundAmongManyAreas) {
  FakeBoard b;
  b.host.AddDirectory("UP");
  b.host.AddDirectory("KEYS");
  std::vector<std::string> config = {"#UP", "#UP\\FILES.LST"};
  for (int area = 1; area <= 19; ++area) {
    const std::string n = (area < 10 ? "0" : "") + std::to_string(area);
    b.host.AddDirectory("A" + n);
    config.insert(config.end(), {"A" + n, "A" + n + "\\FILES.LST", "KEYS\\A" + n + ".KEY"});
    b.host.AddFile("KEYS/A" + n + ".KEY", Lines({"ZED" + n, "ALPHA" + n, "MID" + n}));
  }
  b.host.AddFile("KOVRA.CFG", Lines(config));
  b.host.AddFile("UP/FILES.LST", Records({First("MANY.ZIP", "mid17 alpha17 zed17 alpha10"),
                                          More("mid03 zed03 mid14 zed14 zed18 alpha05")}));
  b.host.AddFile("UP/MANY.ZIP", "data");
  ASSERT_EQ(RunKovra(b.platform, {"/PLAN", "/JSON"}), kExitNormal);
  Json many = Json::parse(b.console.data.at(0));
  EXPECT_EQ(many["leaders"], Json::parse(R"([
      {"area":17,"directory":"A17\\","hits":3,"keywords":["ZED17","ALPHA17","MID17"]},
      {"area":3,"directory":"A03\\","hits":2,"keywords":["ZED03","MID03"]},
      {"area":14,"directory":"A14\\","hits":2,"keywords":["ZED14","MID14"]}])"));
}

// Only JSON on standard output: what the text plan tells about areas, and what standard error
// tells, goes into the summary.
TEST(JsonPlanTest, TheSummaryHoldsTheNoticesAndTheWarnings) {
  SortBoard b;
  b.host.AddFile("UP/FILES.LST", "");
  ASSERT_EQ(b.Sort({"/PLAN", "/JSON", "/F9"}), kExitNormal);
  ASSERT_EQ(b.console.data.size(), 1u);
  EXPECT_TRUE(b.console.lines.empty());
  Json summary = Json::parse(b.console.data[0]);
  EXPECT_EQ(summary["notices"], Json::parse(R"(["File UP\\FILES.LST is empty! Skipping!"])"));
  ASSERT_EQ(summary["warnings"].size(), b.console.Warnings().size());
  EXPECT_EQ("kovra: " + summary["warnings"][0].get<std::string>(), b.console.Warnings()[0]);
}

TEST(JsonPlanTest, TheDefaultAreaIsNamedAsTheChoice) {
  RoadsBoard b;
  ASSERT_EQ(b.Sort({"/PLAN", "/JSON", "/F3"}), kExitNormal);
  Json tie = Json::parse(b.console.data.at(3));
  EXPECT_EQ(tie["outcome"], "retained");
  EXPECT_EQ(tie["chosen"], "default");
  EXPECT_EQ(tie["defaultArea"], 3);
  EXPECT_EQ(tie["rule"], "tie");
  EXPECT_EQ(tie["destination"]["area"], 3);
}

class JsonRunTest : public ::testing::TestWithParam<std::vector<std::string>> {};

// kovra.jsonl holds exactly the decisions of kovra.log, in its order, stamped with the run.
TEST_P(JsonRunTest, TheRecordsAreTheLogsDecisions) {
  RoadsBoard b;
  std::vector<std::string> options = GetParam();
  options.push_back("/JSON");
  ASSERT_EQ(b.Sort(options), kExitNormal);
  std::vector<Json> records = ParsedLines(SplitLines(b.host.Bytes("kovra.jsonl")));
  EXPECT_EQ(Texts(records, "text"), LogDecisions(b.host.Bytes("kovra.log")));
  for (const Json& r : records) {
    EXPECT_EQ(r["run"], 1);
    EXPECT_EQ(r["started"], "2026-12-23T09:05:07");
  }
}

INSTANTIATE_TEST_SUITE_P(Options, JsonRunTest,
                         ::testing::Values(std::vector<std::string>{"/BATCH"},
                                           std::vector<std::string>{"/BATCH", "/F1"},
                                           std::vector<std::string>{"/BATCH", "/L2", "/E-"},
                                           std::vector<std::string>{"/BATCH", "/R-", "/Z-"}));

TEST(JsonRunTest, WithoutTheOptionThereIsNoFile) {
  RoadsBoard b;
  ASSERT_EQ(b.Sort({"/BATCH"}), kExitNormal);
  EXPECT_FALSE(b.host.Has("kovra.jsonl"));
}

// A failure keeps its cause in the record, as standard error tells it.
TEST(JsonRunTest, AFailureHasItsCause) {
  RoadsBoard b;
  b.host.hook = [](const std::string& op, const std::string& path) {
    if (op == "link" && path == "UP/TOOL.ZIP") throw RunError("cannot link: the disk is tired");
  };
  b.host.linksSupported = true;
  b.Sort({"/BATCH", "/JSON"});
  std::vector<Json> records = ParsedLines(SplitLines(b.host.Bytes("kovra.jsonl")));
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[1]["outcome"], "could_not_be_moved");
  EXPECT_NE(records[1]["cause"].get<std::string>().find("the disk is tired"), std::string::npos)
      << records[1].dump();
}

TEST(JsonRunTest, RunsAreNumberedOnAndATornLastLineIsTakenOff) {
  RoadsBoard b;
  const std::string earlier = R"({"type":"decision","run":4,"name":"OLD.ZIP"})"
                              "\n";
  b.host.AddFile("kovra.jsonl", earlier + R"({"type":"decision","run":9,"na)");
  ASSERT_EQ(b.Sort({"/BATCH", "/JSON"}), kExitNormal);
  const std::string& file = b.host.Bytes("kovra.jsonl");
  ASSERT_EQ(file.substr(0, earlier.size()), earlier);
  std::vector<Json> records = ParsedLines(SplitLines(file.substr(earlier.size())));
  ASSERT_FALSE(records.empty());
  for (const Json& r : records) EXPECT_EQ(r["run"], 5);
}

// A write that fails half way is cut back before it is tried again: no line is torn or doubled.
TEST(JsonRunTest, AFailedWriteLeavesNoPartOfItsLines) {
  RoadsBoard b;
  int failures = 1;
  b.host.tearWrites = true;
  b.host.hook = [&](const std::string& op, const std::string& path) {
    if (op == "write" && path == "kovra.jsonl" && failures-- > 0)
      throw RunError("cannot write kovra.jsonl: no space left on device");
  };
  b.Sort({"/BATCH", "/JSON"});
  std::vector<Json> records = ParsedLines(SplitLines(b.host.Bytes("kovra.jsonl")));
  EXPECT_EQ(Texts(records, "text"), LogDecisions(b.host.Bytes("kovra.log")));
}

// A kill can stop a write only between pages of the file: every page ends with a line, so
// whatever a kill leaves ends in whole lines. Each run leaves the file at a page's end, as this
// one was.
TEST(JsonRunTest, EveryPageOfTheFileEndsWithALine) {
  RoadsBoard b;
  b.host.AddFile("kovra.jsonl", "{\"run\":1}" + std::string(4096 - 10, ' ') + "\n");
  std::vector<size_t> ends;
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(b.Sort({"/BATCH", "/JSON"}), kExitNormal);
    ends.push_back(b.host.Bytes("kovra.jsonl").size());
  }
  const std::string bytes = b.host.Bytes("kovra.jsonl");
  ASSERT_GT(bytes.size(), 3 * 4096u);
  for (size_t end : ends) EXPECT_EQ(end % 4096, 0u) << end;
  for (size_t page = 4096; page <= bytes.size(); page += 4096)
    EXPECT_EQ(bytes[page - 1], '\n') << "page ending at " << page;
  std::vector<Json> records = ParsedLines(SplitLines(bytes));
  EXPECT_EQ(records.back()["run"], 4);
}

// A decision that sends the entry back to its upload list is logged before the list takes it:
// its record must wait until the list holds it.
TEST(JsonRunTest, ARecordWaitsUntilTheListHoldsTheEntry) {
  RoadsBoard b;
  std::vector<std::string> recordedBeforeAppend;
  bool appended = false;
  b.host.hook = [&](const std::string& op, const std::string& path) {
    if (op != "write" || path != "UP/FILES.LST" || appended) return;
    appended = true;
    for (const Json& r : ParsedLines(SplitLines(b.host.Bytes("kovra.jsonl"))))
      recordedBeforeAppend.push_back(r["name"]);
  };
  ASSERT_EQ(b.Sort({"/BATCH", "/JSON"}), kExitNormal);
  // TIE.ZIP is the first entry to go back: nothing about it may be recorded before that append.
  for (const std::string& name : recordedBeforeAppend) EXPECT_NE(name, "TIE.ZIP");
  EXPECT_TRUE(appended);
}

// The records written since a batch's flush go to the disk at the next one, beside the log: here
// the first upload area's, when the second one's moves are flushed.
TEST(JsonRunTest, TheRecordsWrittenAreFlushedAtTheNextBatchsFlush) {
  SortBoard b;
  b.host.AddDirectory("UP2");
  b.host.AddFile("KOVRA.CFG", testing::Lines({"#UP", "#UP\\FILES.LST", "#UP2", "#UP2\\FILES.LST",
                                              "GAMES", "GAMES\\FILES.LST", "KEYS\\GAMES.KEY",
                                              "UTILS", "UTILS\\FILES.LST", "KEYS\\UTILS.KEY"}));
  b.host.AddFile("UP/FILES.LST", Records({First("GAME.ZIP", "An arcade game")}));
  b.host.AddFile("UP2/FILES.LST", Records({First("TOOL.ZIP", "Disk backup")}));
  b.Upload("GAME.ZIP");
  b.host.AddFile("UP2/TOOL.ZIP", "data");
  std::vector<std::vector<std::string>> syncedNames;
  b.host.hook = [&](const std::string& op, const std::string& path) {
    if (op != "sync" || path != "kovra.jsonl") return;
    syncedNames.emplace_back();
    for (const Json& r : ParsedLines(SplitLines(b.host.Bytes("kovra.jsonl"))))
      syncedNames.back().push_back(r["name"]);
  };
  ASSERT_EQ(b.Sort({"/BATCH", "/JSON"}), kExitNormal);
  EXPECT_EQ(syncedNames, (std::vector<std::vector<std::string>>{{"GAME.ZIP"}}));
}

TEST(JsonRunTest, AFileThatIsNoRegularFileOfItsOwnIsRefusedBeforeAnythingIsTouched) {
  RoadsBoard b;
  b.host.AddDirectory("kovra.jsonl");
  const auto before = b.host.Snapshot();
  EXPECT_EQ(b.Sort({"/BATCH", "/JSON"}), kExitUsage);
  EXPECT_EQ(b.host.Snapshot(), before);
  EXPECT_EQ(b.console.errors.back(),
            "kovra: cannot write kovra.jsonl in /board: it is not a regular file. Nothing was "
            "touched.");
}

struct TailCase {
  const char* tail;
  int64_t next;
};

class NextRunNumberTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(NextRunNumberTest, FollowsTheLastWholeRecord) {
  EXPECT_EQ(NextRunNumber(GetParam().tail), GetParam().next) << GetParam().tail;
}

INSTANTIATE_TEST_SUITE_P(
    Tails, NextRunNumberTest,
    ::testing::Values(TailCase{"", 1}, TailCase{"{\"run\":3}\n", 4},
                      TailCase{"{\"run\":3}\n{\"run\":7}\n", 8},
                      TailCase{"{\"run\":3}\n{\"run\":7", 4},    // torn: not counted
                      TailCase{"{\"run\":3}\nnot json\n", 4},    // a stranger's line
                      TailCase{"{\"run\":\"x\"}\n", 1},          // no number
                      TailCase{"ecord\"}\n{\"run\":12}\n", 13},  // the tail of a long file
                      TailCase{"{\"run\":2}\n\n", 3}));

// Bytes 1 to 255 of code page 437, in a name and a description line, come out as the glyphs the
// console shows, in valid JSON.
TEST(DecisionJsonTest, EveryCodePage437ByteIsValidJson) {
  std::string bytes;
  for (int c = 1; c < 256; ++c) bytes += static_cast<char>(c);
  Decision d;
  d.name = bytes;
  const std::vector<std::string> lines = {bytes, "\x1b[31m\x07"};
  d.entryLines = &lines;
  d.sourceArea = 1;
  d.sourceDirectory = "C:\\\x81PLOAD\\";
  d.sourceDirectoryHost = "/srv/\x81";  // a host path that is not UTF-8
  JsonStrings strings;
  Json j = Json::parse(DecisionJson(d, nullptr, strings));
  EXPECT_EQ(j["name"], Cp437ToUtf8(bytes));
  EXPECT_EQ(j["lines"][1], Cp437ToUtf8("\x1b[31m\x07"));
  EXPECT_EQ(j["source"]["directory"], "C:\\\u00FCPLOAD\\");
  EXPECT_EQ(j["source"]["directoryHost"], "/srv/\uFFFD");
}

// Plain text is copied past the library: every string must still come out exactly as the
// library writes it, whatever byte stands next to the plain ones.
TEST(JsonStringsTest, AStringIsWrittenAsTheLibraryWritesIt) {
  std::vector<std::string> texts = {"",        "GAME.ZIP", "C:\\UPLOAD\\", "\"quoted\"", "\\",
                                    "a\\b\"c", "end\x7f",  "\x80\xff",     "blanks   "};
  for (int c = 0; c < 256; ++c) {
    const std::string byte(1, static_cast<char>(c));
    texts.push_back(byte);
    texts.push_back("AB" + byte + "CD" + byte + byte);
    // Plain bytes are found 32 or 16 at a time, and the fewer than 16 that end a text as two words
    // of 8 or 4 bytes that overlap: the byte at every place of texts around those widths.
    for (size_t length : {3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 20, 31, 32, 33, 41, 48, 49})
      for (size_t before = 0; before < length; ++before)
        texts.push_back(std::string(before, 'x') + byte + std::string(length - 1 - before, '~'));
  }
  JsonStrings strings;
  for (const std::string& text : texts) {
    std::string out = "[";
    strings.Text(out, text);
    EXPECT_EQ(out, "[" + Json(Cp437ToUtf8(text)).dump()) << Json(Cp437ToUtf8(text)).dump();
  }
  // Host paths are bytes of the host: what is not UTF-8 is replaced, as the library does.
  for (const std::string host : {"/srv/bbs", "/srv/\xc3\xbc", "/srv/\x81", "/srv/\xc3", "/\xc3/x",
                                 "/\xe2\x82", "\xe2\x82/\xac", "/\xf0\x9f\x98\x80\"\\"}) {
    std::string out;
    strings.Utf8(out, host);
    EXPECT_EQ(out, Json(host).dump(-1, ' ', false, Json::error_handler_t::replace)) << out;
  }
}

TEST(OutcomeNameTest, EveryOutcomeHasANameOfItsOwn) {
  std::set<std::string_view> names;
  for (int o = 0; o <= static_cast<int>(Outcome::Added); ++o) {
    std::string_view name = OutcomeName(static_cast<Outcome>(o));
    EXPECT_FALSE(name.empty()) << o;
    EXPECT_TRUE(names.insert(name).second) << name;
  }
}

}  // namespace
}  // namespace kovra
