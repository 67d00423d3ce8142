/*
 * Writes small source trees to a temporary directory, runs the include checker on them and
 * compares both of its lists with what the case expects. The trees start from one common tree that
 * must give no findings, and a case lays its own files over it, so that what is reported comes
 * from those files. Both lists are compared whole, so the wording and order of the messages are
 * part of what is tested.
 */
#include "layering/layering.h"

#include <gtest/gtest.h>

#include <map>

#include "support/tempdir.h"

namespace kovra::layering {
namespace {

struct TreeCase {
  const char* label;
  std::map<std::string, std::string> files;  // path below the root, includes written in it
  std::vector<std::string> violations;
  std::vector<std::string> openCycles;
};

// GoogleTest finds this overload by the argument's type, so a failure names the case by its label
// instead of dumping the whole tree.
void PrintTo(const TreeCase& c, std::ostream* os) {
  *os << c.label;
}

std::string Includes(std::initializer_list<const char*> names) {
  std::string text = "#pragma once\n#include <string>\n";
  for (const char* name : names) text += "#include \"" + std::string(name) + "\"\n";
  return text;
}

// A small tree that keeps every rule, to which each case adds its planted fault.
std::map<std::string, std::string> CleanTree() {
  // The modules here refer to each other one way only, as driver to scan or views to screen; a
  // source including its own header stays within one module and is no cycle. ui/views.cpp carries
  // the odd spellings: a header named without its folder, a directive with spaces around the #,
  // and a commented-out include of run/scan.h, which would be a violation if it were counted.
  return {
      {"main.cpp", Includes({"run/driver.h", "ui/views.h"})},
      {"run/driver.h", Includes({"run/scan.h"})},
      {"run/driver.cpp", Includes({"run/driver.h", "archive/zip.h", "platform/fs.h"})},
      {"run/scan.h", Includes({"platform/fs.h"})},
      {"run/runview.h", Includes({})},
      {"run/jsonreport.h", Includes({"run/runview.h"})},
      {"run/runstate.h", Includes({"run/runview.h"})},
      {"archive/zip.h", Includes({"platform/fs.h"})},
      {"ui/views.h", Includes({"run/runview.h", "ui/screen.h"})},
      {"ui/views.cpp",
       Includes({"views.h"}) + "  #  include \"ui/screen.h\"\n// #include \"run/scan.h\"\n"},
      {"ui/screen.h", Includes({"platform/fs.h"})},
      {"ui/jsonview.h", Includes({"run/jsonreport.h", "ui/views.h"})},
      {"platform/fs.h", Includes({})},
      {"platform/fs.cpp", Includes({"platform/fs.h", "platform/posix.h"})},
      {"platform/posix.h", Includes({})},
  };
}

TreeCase With(const char* label, std::map<std::string, std::string> planted,
              std::vector<std::string> violations, std::vector<std::string> openCycles = {}) {
  TreeCase c{label, CleanTree(), std::move(violations), std::move(openCycles)};
  // Assignment replaces the whole text of a path already in the tree, so a planted file must
  // repeat those includes it is to keep; a new path just adds a file.
  for (auto& [path, text] : planted) c.files[path] = text;
  return c;
}

class LayeringTest : public ::testing::TestWithParam<TreeCase> {};

TEST_P(LayeringTest, FindsWhatWasPlanted) {
  testing::TempDir root;
  for (const auto& [path, text] : GetParam().files) root.Write(path, text);
  // run/ is left out of the acyclic folders on purpose: the last case plants a cycle there and
  // expects it among the open ones.
  const Findings findings = CheckLayering(root.path(), {"ui", "platform"});
  // Order counts: within one file the messages follow its includes, so run/runview.h is expected
  // before archive/zip.h.
  EXPECT_EQ(findings.violations, GetParam().violations);
  EXPECT_EQ(findings.openCycles, GetParam().openCycles);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, LayeringTest,
    ::testing::Values(
        With("Clean", {}, {}),
        With("PlatformIncludesUi",
             {{"platform/fs.cpp", Includes({"platform/fs.h", "ui/screen.h"})}},
             {"platform/fs.cpp includes ui/screen.h: platform/ must not include ui/"}),
        With("PlatformIncludesRunAndArchive",
             {{"platform/posix.h", Includes({"run/runview.h", "archive/zip.h"})}},
             {"platform/posix.h includes run/runview.h: platform/ must not include run/",
              "platform/posix.h includes archive/zip.h: platform/ must not include archive/"}),
        With("ArchiveIncludesRun", {{"archive/zip.h", Includes({"run/scan.h"})}},
             {"archive/zip.h includes run/scan.h: archive/ must not include run/"}),
        // The OS is called from platform/ alone; the C++ library's headers are anyone's.
        With("ArchiveAndRunCallTheOs",
             {{"archive/zip.h", Includes({"platform/fs.h"}) + "#include <unistd.h>\n"},
              {"run/scan.h", Includes({"platform/fs.h"}) +
                                 "#include <sys/stat.h>\n#include <vector>\n#include <csignal>\n"},
              {"platform/posix.h", Includes({}) + "#include <unistd.h>\n#include <sys/stat.h>\n"},
              {"main.cpp", Includes({"run/driver.h", "ui/views.h"}) + "#include <csignal>\n"}},
             {"archive/zip.h includes <unistd.h>: only platform/ calls the OS",
              "run/scan.h includes <sys/stat.h>: only platform/ calls the OS",
              "run/scan.h includes <csignal>: only platform/ calls the OS"}),
        With("RunIncludesUi", {{"run/scan.h", Includes({"ui/views.h"})}},
             {"run/scan.h includes ui/views.h: run/ must not include ui/"}),
        // The screen reads the run through the views' interface only, never its state.
        With("UiIncludesTheRunsState",
             {{"ui/views.cpp", Includes({"views.h", "run/runstate.h", "run/scan.h"})}},
             {"ui/views.cpp includes run/runstate.h: ui/ knows run/ only through "
              "run/jsonreport.h run/runview.h",
              "ui/views.cpp includes run/scan.h: ui/ knows run/ only through run/jsonreport.h "
              "run/runview.h"}),
        With("UiIncludesArchive", {{"ui/screen.h", Includes({"archive/zip.h"})}},
             {"ui/screen.h includes archive/zip.h: ui/ must not include archive/"}),
        // The source of one module and the header of another close the cycle.
        With("CycleThroughASource", {{"platform/posix.cpp", Includes({"platform/fs.h"})}},
             {"include cycle in platform/ between fs posix"}),
        With("CycleOfThreeWithoutFolder",
             {{"ui/screen.h", Includes({"ui/cells.h"})}, {"ui/cells.cpp", Includes({"views.h"})}},
             {"include cycle in ui/ between cells screen views"}),
        // Where the rule does not hold yet, the cycle is named and not counted as a violation.
        With("CycleInAFolderThatStillHasThem",
             {{"run/scan.cpp", Includes({"run/scan.h", "run/driver.h"})}}, {},
             {"include cycle in run/ between driver scan"})),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace kovra::layering
