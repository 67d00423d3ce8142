#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/boardcheck.h"
#include "support/kovrachild.h"
#include "support/scratchdir.h"
#include "support/zipboard.h"

namespace kovra::testing {

// One fresh copy of a generated board: drive C in /tmp, drive D on the other file system.
class BoardCopy {
 public:
  BoardCopy(const std::string& templateC, const std::string& templateD,
            const std::string& otherBase, const std::string& baseC = "/tmp");
  BoardCopy(const BoardCopy&) = delete;
  BoardCopy& operator=(const BoardCopy&) = delete;
  ~BoardCopy();

  std::vector<std::pair<std::string, std::string>> Roots() const;
  // A run of the real binary on this copy with `options` ("/BATCH /Z-"), killed at `killAt`.
  KovraLaunch Launch(const std::string& options, const std::string& killAt = "") const;
  int RunToEnd(const std::string& options, const std::string& killAt = "") const;
  BoardTree Read() const { return ReadBoardTree(Roots()); }
  // What the runs printed, for a failure message.
  std::string Output() const;

 private:
  ScratchDir c_;
  ScratchDir d_;
};

// A board generated once and kept untouched, and the checks of the copies made from it.
class BoardTemplate {
 public:
  explicit BoardTemplate(const ZipBoardOptions& options);

  const ZipBoard& board() const { return board_; }
  bool acrossFileSystems() const { return otherBase_ != "/tmp"; }
  std::unique_ptr<BoardCopy> FreshCopy() const;
  // A copy with drive C below `baseC` and drive D below `baseD` (file systems a test made).
  std::unique_ptr<BoardCopy> FreshCopyOn(const std::string& baseC, const std::string& baseD) const;

  // What runs with `options` must leave: the homes the board was made for, the entries of a
  // clean copy sorted twice, and FILE_ID.DIZ unless /Z-. `seconds` receives the first run's time.
  BoardExpectations Reference(const std::string& options, double* seconds = nullptr) const;

  BoardFindings Check(const BoardCopy& copy, const BoardExpectations& expect) const;

 private:
  std::string otherBase_;
  ScratchDir c_;
  ScratchDir d_;
  ZipBoard board_;
  BoardTree before_;
};

}  // namespace kovra::testing
