#include "archive/archive.h"

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_arj.h"
#include "archive/archive_common.h"
#include "archive/archive_external.h"
#include "archive/archive_journal.h"
#include "archive/archive_lha.h"
#include "archive/archive_pak.h"
#include "archive/archive_staged.h"
#include "archive/archive_zip.h"
#include "platform/commands.h"
#include "platform/filesystem.h"

namespace kovra {

namespace {

using archive_internal::ExternalArchiver;
using archive_internal::StagedDiz;

// The tails of in-place rewrites that one chunk of a batch keeps in memory, old and new.
constexpr size_t kMaxHeldTails = size_t{64} << 20;
// What the checks of a batch's moves keep for the batch's rewrites: a batch of moves at most, and
// a few bytes for each.
constexpr size_t kMaxSeen = 4096;
constexpr size_t kMaxSeenBytes = size_t{2} << 20;

// Runs `step` for `job`: written when it returns true, left pending when false; a failure it
// throws is the job's outcome.
template <typename Step>
void Settle(DizJob& job, Step step) {
  try {
    if (step()) job.outcome = DizJob::Outcome::Written;
  } catch (const DamagedArchive& e) {
    job.outcome = DizJob::Outcome::Damaged;
    job.error = std::make_shared<const RunError>(e);
  } catch (const RunError& e) {
    job.outcome = DizJob::Outcome::Failed;
    job.error = std::make_shared<const RunError>(e);
  }
}

class RealArchiveWriter : public ArchiveWriter {
 public:
  RealArchiveWriter(FileSystem& fs, EnvLookup env, CommandRunner* commands)
      : fs_(fs),
        env_(std::move(env)),
        ownCommands_(commands == nullptr ? MakeRealCommandRunner() : nullptr),
        commands_(commands == nullptr ? *ownCommands_ : *commands) {}

  void PutDiz(ArchiveKind kind, const std::string& hostPath, std::string_view diz,
              ArchiveOrigin origin) override {
    if (std::optional<StagedDiz> staged = Stage(kind, hostPath, diz, origin))
      archive_internal::CommitAlone(fs_, stateDir_, *staged);
  }

  void PutDizBatch(std::vector<DizJob>& jobs) override {
    for (size_t next = 0; next < jobs.size();) next = CommitChunk(jobs, next);
  }

  void Create(ArchiveKind kind, const std::string& hostPath, const std::string& memberName,
              std::string_view data) override {
    if (auto external = External(kind)) {
      external->Create(hostPath, memberName, data);
      return;
    }
    switch (kind) {
      case ArchiveKind::Zip:
        return archive_internal::ZipCreate(fs_, hostPath, memberName, data);
      case ArchiveKind::Arj:
        return archive_internal::ArjCreate(fs_, hostPath, memberName, data);
      case ArchiveKind::Lha:
        return archive_internal::LhaCreate(fs_, hostPath, memberName, data);
      case ArchiveKind::Pak:
        return archive_internal::PakCreate(fs_, hostPath, memberName, data);
      case ArchiveKind::None:
        break;
    }
    throw RunError("cannot create", hostPath, "no archive kind to create");
  }

  void Check(ArchiveKind kind, const std::string& hostPath) override {
    if (External(kind)) return;
    switch (kind) {
      case ArchiveKind::Zip:
        return KeepSeen(archive_internal::ZipCheck(fs_, hostPath));
      case ArchiveKind::Arj:
        return archive_internal::ArjCheck(fs_, hostPath);
      case ArchiveKind::Lha:
        return archive_internal::LhaCheck(fs_, hostPath);
      case ArchiveKind::Pak:
        return archive_internal::PakCheck(fs_, hostPath);
      case ArchiveKind::None:
        break;
    }
  }

  void UseStateDirectory(const std::string& hostDir) override { stateDir_ = hostDir; }

  void Recover(const std::string& hostDirectory) override {
    archive_internal::ReplayJournals(fs_, stateDir_, hostDirectory);
  }

 private:
  using SeenKey = std::pair<uint64_t, uint64_t>;  // device, inode

  // The rewrite made ready; nothing when the writer for the archive cannot stage it, and has
  // written it on its own instead (an external archiver, libzip).
  std::optional<StagedDiz> Stage(ArchiveKind kind, const std::string& hostPath,
                                 std::string_view diz, ArchiveOrigin origin) {
    if (auto external = External(kind)) {
      external->PutDiz(hostPath, diz);
      return std::nullopt;
    }
    switch (kind) {
      case ArchiveKind::Zip: {
        // A file checked at its move, renamed since, is the same inode: its walk still holds.
        const bool inPlace = !stateDir_.empty();
        if (seen_.empty())
          return archive_internal::ZipStageDiz(fs_, hostPath, diz, origin, inPlace);
        FileStat now = fs_.Stat(hostPath);
        return archive_internal::ZipStageDiz(fs_, hostPath, diz, origin, inPlace, TakeSeen(now),
                                             now);
      }
      case ArchiveKind::Arj:
        return archive_internal::ArjStageDiz(fs_, hostPath, diz);
      case ArchiveKind::Lha:
        return archive_internal::LhaStageDiz(fs_, hostPath, diz);
      case ArchiveKind::Pak:
        return archive_internal::PakStageDiz(fs_, hostPath, diz);
      case ArchiveKind::None:
        break;
    }
    throw RunError("cannot write FILE_ID.DIZ into", hostPath, "not an archive of a known kind");
  }

  // Keeps what a check of a ZIP found for the rewrite of its batch; only a run that can rewrite
  // in place has a use for it. The oldest goes first when there are too many.
  void KeepSeen(std::optional<archive_internal::ZipSeen> seen) {
    if (!seen || stateDir_.empty()) return;
    const SeenKey id{seen->stat.device, seen->stat.inode};
    while (!seenOrder_.empty() &&
           (seenOrder_.size() >= kMaxSeen || seenBytes_ + seen->Bytes() > kMaxSeenBytes)) {
      Forget(seenOrder_.front());
      seenOrder_.pop_front();
    }
    Forget(id);
    seenBytes_ += seen->Bytes();
    seen_.insert_or_assign(id, std::move(*seen));
    seenOrder_.push_back(id);
  }

  // What a check found of the file that `now` describes, taken out; nothing when none.
  std::optional<archive_internal::ZipSeen> TakeSeen(const FileStat& now) {
    auto at = seen_.find(SeenKey{now.device, now.inode});
    if (at == seen_.end()) return std::nullopt;
    std::optional<archive_internal::ZipSeen> seen = std::move(at->second);
    seenBytes_ -= seen->Bytes();
    seen_.erase(at);
    return seen;
  }

  void Forget(const SeenKey& id) {
    auto at = seen_.find(id);
    if (at == seen_.end()) return;
    seenBytes_ -= at->second.Bytes();
    seen_.erase(at);
  }

  // Stages the jobs from `first` on and commits them together; returns where the next chunk
  // begins. A chunk ends before a second job for one archive, which must see the first one's
  // result, and once the tails it holds in memory pass kMaxHeldTails.
  size_t CommitChunk(std::vector<DizJob>& jobs, size_t first) {
    std::vector<StagedDiz> staged;
    staged.reserve(jobs.size() - first);
    std::vector<DizJob*> owners;
    owners.reserve(jobs.size() - first);
    std::set<std::string_view> paths;
    size_t held = 0;
    size_t next = first;
    for (; next < jobs.size() && held < kMaxHeldTails && paths.insert(jobs[next].hostPath).second;
         ++next) {
      DizJob& job = jobs[next];
      Settle(job, [&] {
        std::optional<StagedDiz> s = Stage(job.kind, job.hostPath, job.diz, job.origin);
        if (!s) return true;
        // Closed until the shared flush, so that a batch holds no descriptors open.
        if (s->replacement) s->replacement->Seal(s->old);
        if (s->inPlace) held += s->inPlace->newTail.size() + s->inPlace->oldTail.size();
        staged.push_back(std::move(*s));
        owners.push_back(&job);
        return false;
      });
    }
    std::map<size_t, RunError> failures = archive_internal::CommitTogether(fs_, stateDir_, staged);
    for (size_t i = 0; i < owners.size(); ++i) owners[i]->outcome = DizJob::Outcome::Written;
    for (auto& [i, failure] : failures) {
      owners[i]->outcome = DizJob::Outcome::Failed;
      owners[i]->error = std::make_shared<const RunError>(std::move(failure));
    }
    return next;
  }

  // The external archiver for `kind`, when the environment names one.
  std::optional<ExternalArchiver> External(ArchiveKind kind) const {
    const char* variable = nullptr;
    switch (kind) {
      case ArchiveKind::Arj:
        variable = "KOVRA_ARJ";
        break;
      case ArchiveKind::Lha:
        variable = "KOVRA_LHA";
        break;
      case ArchiveKind::Pak:
        variable = "KOVRA_PAK";
        break;
      case ArchiveKind::Zip:
      case ArchiveKind::None:
        return std::nullopt;
    }
    if (!env_) return std::nullopt;
    std::optional<std::string> command = env_(variable);
    if (!command) return std::nullopt;
    std::vector<std::string> words = CommandWords(*command);
    // Set but blank is taken as not set, so that `KOVRA_ARJ= kovra ...` turns it off.
    if (words.empty()) return std::nullopt;
    return ExternalArchiver(fs_, commands_, variable, std::move(words),
                            archive_internal::ArchiverTimeout(env_("KOVRA_ARCHIVER_TIMEOUT")));
  }

  FileSystem& fs_;
  EnvLookup env_;
  std::unique_ptr<CommandRunner> ownCommands_;
  CommandRunner& commands_;
  std::string stateDir_;  // empty until the run gives one: then nothing is rewritten in place
  // What checks found of ZIP archives, by device and inode, and in the order they were made.
  std::map<SeenKey, archive_internal::ZipSeen> seen_;
  std::deque<SeenKey> seenOrder_;
  size_t seenBytes_ = 0;
};

}  // namespace

void ArchiveWriter::PutDizBatch(std::vector<DizJob>& jobs) {
  for (DizJob& job : jobs) {
    Settle(job, [&] {
      PutDiz(job.kind, job.hostPath, job.diz, job.origin);
      return true;
    });
  }
}

void CheckingArchiveWriter::Check(ArchiveKind kind, const std::string& hostPath) {
  const std::string board = onBoard_(hostPath);
  if (board.empty()) return;
  auto [verdict, fresh] = verdicts_.try_emplace({kind, board});
  if (!fresh) {
    if (verdict->second) std::rethrow_exception(verdict->second);
    return;
  }
  try {
    judge_.Check(kind, board);
  } catch (const RunError&) {
    // Remembered whole, so that a damaged archive is told of as damaged the second time too.
    verdict->second = std::current_exception();
    throw;
  }
}

bool IsArchiveJournalName(std::string_view name) {
  return archive_internal::IsJournalName(name);
}

std::unique_ptr<ArchiveWriter> MakeRealArchiveWriter(FileSystem& fs, EnvLookup env,
                                                     CommandRunner* commands) {
  return std::make_unique<RealArchiveWriter>(fs, std::move(env), commands);
}

}  // namespace kovra
