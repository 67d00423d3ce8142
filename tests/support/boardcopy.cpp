/*
 * Builds one board on two scratch directories, gives out copies of it, runs the real program on
 * them as a child process and checks what is left. The child gets the two directories of a copy as
 * its drives C and D through environment variables. The template takes its snapshot before any run
 * and is itself only copied, so every check compares with the same starting state. A test gets its
 * expectations from Reference and passes them to Check with each copy it has run.
 */
#include "support/boardcopy.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/zipcheck.h"

namespace kovra::testing {

namespace {

// Splits at white space without any quoting: "/BATCH /Z-" gives two arguments, and an argument
// cannot contain a blank.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

void CopyInto(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

}  // namespace

// The base of drive D comes before that of drive C, because only the latter has a default;
// FreshCopyOn therefore passes its two in reverse.
BoardCopy::BoardCopy(const std::string& templateC, const std::string& templateD,
                     const std::string& otherBase, const std::string& baseC)
    : c_(baseC), d_(otherBase) {
  CopyInto(templateC, c_.path());
  CopyInto(templateD, d_.path());
}

BoardCopy::~BoardCopy() {
  // The output file lies beside the scratch directory, not in it, so it is removed here. The
  // error_code overload keeps a failure from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove(c_.path() + ".out", ignored);
}

std::vector<std::pair<std::string, std::string>> BoardCopy::Roots() const {
  // The template's snapshot uses the same labels, so a file has the same tree path before and
  // after the runs.
  return {{"c", c_.path()}, {"d", d_.path()}};
}

KovraLaunch BoardCopy::Launch(const std::string& options, const std::string& killAt) const {
  KovraLaunch launch;
  launch.dir = c_.path();
  launch.args = Words(options);
  launch.env = {{"KOVRA_DRIVE_C", c_.path()}, {"KOVRA_DRIVE_D", d_.path()}};
  if (!killAt.empty()) launch.env["KOVRA_KILL_AT"] = killAt;
  launch.outputPath = c_.path() + ".out";  // beside the board, so that no check sees it
  return launch;
}

int BoardCopy::RunToEnd(const std::string& options, const std::string& killAt) const {
  return WaitForKovra(StartKovra(Launch(options, killAt)));
}

std::string BoardCopy::Output() const {
  std::ifstream in(c_.path() + ".out", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

BoardTemplate::BoardTemplate(const ZipBoardOptions& options)
    : otherBase_(OtherFileSystemBase()),
      d_(otherBase_),
      board_(WriteZipBoard(c_.path(), d_.path(), options)),
      before_(ReadBoardTree({{"c", c_.path()}, {"d", d_.path()}})) {}

std::unique_ptr<BoardCopy> BoardTemplate::FreshCopy() const {
  return std::make_unique<BoardCopy>(c_.path(), d_.path(), otherBase_);
}

std::unique_ptr<BoardCopy> BoardTemplate::FreshCopyOn(const std::string& baseC,
                                                      const std::string& baseD) const {
  return std::make_unique<BoardCopy>(c_.path(), d_.path(), baseD, baseC);
}

BoardExpectations BoardTemplate::Reference(const std::string& options, double* seconds) const {
  std::unique_ptr<BoardCopy> copy = FreshCopy();
  auto start = std::chrono::steady_clock::now();
  int first = copy->RunToEnd(options);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // Only the first run is timed. The entries are read after the second.
  int second = copy->RunToEnd(options);
  if (first != 0 || second != 0)
    throw std::runtime_error("a clean run of " + options + " ended with status " +
                             std::to_string(first != 0 ? first : second) + ":\n" + copy->Output());
  if (seconds != nullptr) *seconds = took.count();
  BoardExpectations expect;
  expect.homes = board_.homes;
  expect.entries = EntriesByHome(board_.layout, copy->Read());
  expect.requireDiz = options.find("/Z-") == std::string::npos;
  return expect;
}

BoardFindings BoardTemplate::Check(const BoardCopy& copy, const BoardExpectations& expect) const {
  return CheckBoard(board_.layout, before_, copy.Read(), expect, ZipProbeOver(copy.Roots()));
}

}  // namespace kovra::testing
