/*
 * Sends each request to write into or create an archive to the code for its kind. PutDiz and
 * Create first ask External whether the environment names an archiver for ARJ, LHA or PAK; if so,
 * that does the whole job, and otherwise a switch picks the in-process function. ZIP is always
 * handled in process. The environment is asked afresh on each call, so nothing is remembered
 * between them.
 */
#include "platform/archive.h"

#include <optional>
#include <utility>
#include <vector>

#include "platform/archive_arj.h"
#include "platform/archive_common.h"
#include "platform/archive_external.h"
#include "platform/archive_journal.h"
#include "platform/archive_lha.h"
#include "platform/archive_pak.h"
#include "platform/archive_zip.h"
#include "platform/filesystem.h"

namespace kovra {

namespace {

using archive_internal::ExternalArchiver;

class RealArchiveWriter : public ArchiveWriter {
 public:
  RealArchiveWriter(FileSystem& fs, EnvLookup env) : fs_(fs), env_(std::move(env)) {}

  // `origin` matters only to the ZIP writer; the other kinds and the external archivers are not
  // told of it.
  void PutDiz(ArchiveKind kind, const std::string& hostPath, std::string_view diz,
              ArchiveOrigin origin) override {
    if (auto external = External(kind)) {
      external->PutDiz(hostPath, diz);
      return;
    }
    switch (kind) {
      case ArchiveKind::Zip:
        return archive_internal::ZipPutDiz(fs_, hostPath, diz, origin);
      case ArchiveKind::Arj:
        return archive_internal::ArjPutDiz(fs_, hostPath, diz);
      case ArchiveKind::Lha:
        return archive_internal::LhaPutDiz(fs_, hostPath, diz);
      case ArchiveKind::Pak:
        return archive_internal::PakPutDiz(fs_, hostPath, diz);
      case ArchiveKind::None:
        break;
    }
    // ArchiveKind::None ends here, so a caller never takes an unwritten description for a written
    // one.
    throw RunError("cannot write FILE_ID.DIZ into", hostPath, "not an archive of a known kind");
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

  void Recover(const std::string& hostDirectory) override {
    archive_internal::ReplayJournals(fs_, hostDirectory);
  }

 private:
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
    // With no lookup to ask, no archiver can be named, and the in-process writers are used.
    if (!env_) return std::nullopt;
    std::optional<std::string> command = env_(variable);
    if (!command) return std::nullopt;
    std::vector<std::string> words = archive_internal::SplitWords(*command);
    // Set but blank is taken as not set, so that `KOVRA_ARJ= kovra ...` turns it off.
    if (words.empty()) return std::nullopt;
    // `variable` goes along with the command words. The timeout is looked up only here, once an
    // archiver has been chosen.
    return ExternalArchiver(fs_, variable, std::move(words),
                            archive_internal::ArchiverTimeout(env_("KOVRA_ARCHIVER_TIMEOUT")));
  }

  // Not owned: the file system must outlive the writer.
  FileSystem& fs_;
  EnvLookup env_;
};

}  // namespace

std::unique_ptr<ArchiveWriter> MakeRealArchiveWriter(FileSystem& fs, EnvLookup env) {
  return std::make_unique<RealArchiveWriter>(fs, std::move(env));
}

}  // namespace kovra
