#include "run/report.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "run/jsonreport.h"

namespace kovra {

int ReadNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  double sign = 1;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) sign = text[i++] == '-' ? -1 : 1;
  double value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9')
    value = value * 10 + (text[i++] - '0');
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10)
      value += (text[i] - '0') * scale;
  }
  double rounded = std::nearbyint(sign * value);
  if (rounded < -32768 || rounded > 32767)
    throw RunError("the number " + std::string(text.substr(0, i)) + " is out of range");
  return static_cast<int>(rounded);
}

namespace {

// The log with its lines held in memory until they are asked for: at most kMaxHeld bytes, so
// that a long run of lines without a flush (every upload missing) neither grows nor waits.
class HeldLog : public OutputFile {
 public:
  static constexpr size_t kMaxHeld = 64 * 1024;

  explicit HeldLog(std::unique_ptr<OutputFile> file) : file_(std::move(file)) {}
  // What a run that ended by an unforeseen route still holds is written: nobody is left to be
  // told that it could not be.
  ~HeldLog() override {
    try {
      WriteHeld();
    } catch (...) {
    }
  }

  void Write(std::string_view bytes) override {
    held_ += bytes;
    if (held_.size() >= kMaxHeld) WriteHeld();
  }
  // A line and its CR LF, held together: no line of its own is made for them.
  void WriteLine(std::string_view text) {
    held_ += text;
    held_ += "\r\n";
    if (held_.size() >= kMaxHeld) WriteHeld();
  }
  // The held bytes stay held until they are written whole, so that a retry writes them again.
  void WriteHeld() {
    if (held_.empty()) return;
    file_->Write(held_);
    held_.clear();
  }
  void DropHeld() { held_.clear(); }

  void WriteAt(uint64_t offset, std::string_view bytes) override {
    WriteHeld();
    file_->WriteAt(offset, bytes);
  }
  void Truncate(uint64_t length) override {
    WriteHeld();
    file_->Truncate(length);
  }
  void Sync() override {
    WriteHeld();
    file_->Sync();
  }
  FileStat Stat() override {
    WriteHeld();
    return file_->Stat();
  }
  void CopyFrom(InputFile& from, uint64_t offset, uint64_t n) override {
    WriteHeld();
    file_->CopyFrom(from, offset, n);
  }
  void SetModeAndOwner(const FileStat& like) override { file_->SetModeAndOwner(like); }

 private:
  std::unique_ptr<OutputFile> file_;
  std::string held_;
};

}  // namespace

std::unique_ptr<OutputFile> HoldingLines(std::unique_ptr<OutputFile> log) {
  return std::make_unique<HeldLog>(std::move(log));
}

void WriteLog(Run& run, std::string_view text) {
  run.trap.Run([&] {
    if (!run.log) throw RunError("cannot write kovra.log: " + run.logFailure);
    if (auto* held = dynamic_cast<HeldLog*>(run.log.get())) {
      held->WriteLine(text);
      return;
    }
    // Written through: the line and its end in one write, so that no crash tears them apart.
    std::string line(text);
    line += "\r\n";
    run.log->Write(line);
  });
}

void WriteHeldLines(Run& run) {
  run.View().Flush();
  auto* held = dynamic_cast<HeldLog*>(run.log.get());
  if (held != nullptr) run.trap.Run([&] { held->WriteHeld(); });
}

void WriteHeldLinesAtEnd(Run& run) {
  run.View().Flush();
  auto* held = dynamic_cast<HeldLog*>(run.log.get());
  if (held == nullptr) return;
  try {
    held->WriteHeld();
  } catch (const RunError&) {
    held->DropHeld();
  }
}

void Report(Run& run, std::string_view text, int colour) {
  run.View().Report(text, colour);
  WriteLog(run, text);
}

void Report(Run& run, std::string_view text, int colour, Decision decision) {
  if (!run.decisions) {
    Report(run, text, colour);
    return;
  }
  decision.text = text;
  run.View().Report(text, colour);
  run.View().Decided(decision);
  WriteLog(run, text);
  WriteDecision(run, decision);
}

namespace {

// A message about a file without the blanks that pad its name to 15 characters.
std::string Unpadded(std::string_view text) {
  std::string out(text.substr(0, std::min<size_t>(15, text.size())));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (text.size() <= 15) return out;
  std::string_view rest = text.substr(15);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  return out + " " + std::string(rest);
}

// The failure's count and cause, after its line.
void Failed(Run& run, std::string_view text, std::string_view cause) {
  ++run.counts.failed;
  run.entryFailed = true;
  if (cause.empty()) return;
  run.View().Warning(Unpadded(text) + ": " + std::string(cause));
  WriteLog(run, "  " + std::string(cause));
}

}  // namespace

void ReportFailure(Run& run, std::string_view text, std::string_view cause) {
  Report(run, text, kRed);
  Failed(run, text, cause);
}

void ReportFailure(Run& run, std::string_view text, std::string_view cause, Decision decision) {
  decision.cause = cause;
  Report(run, text, kRed, std::move(decision));
  Failed(run, text, cause);
}

std::string CauseSince(const Run& run, int mark, std::string_view otherwise) {
  return run.trap.failures() != mark ? run.trap.lastCause() : std::string(otherwise);
}

void Notice(Run& run, std::string_view text) {
  run.View().Notice(text);
  WriteLog(run, text);
}

void PollStop(Run& run, int area) {
  run.View().Refresh();
  bool typed = run.View().StopKeyTyped();
  if (run.platform.stop.TakeStop() || typed) throw OperatorStop{area};
}

std::string InDirectory(const std::string& directory, std::string_view name) {
  return directory + std::string(name);
}

}  // namespace kovra
