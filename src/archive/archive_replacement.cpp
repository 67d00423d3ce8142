#include "archive/archive_replacement.h"

#include "archive/archive_common.h"
#include "platform/posix.h"

namespace kovra::archive_internal {

namespace {

constexpr size_t kBuffer = size_t{64} * 1024;
constexpr std::string_view kWriteAction = "cannot write the new archive";

void RemoveQuietly(FileSystem& fs, const std::string& path) {
  try {
    fs.Remove(path);
  } catch (const RunError&) {
    // Left for the next run, which removes the temporary files of earlier ones.
  }
}

}  // namespace

ReplacementFile::ReplacementFile(FileSystem& fs, const std::string& target, std::string_view tag)
    : fs_(fs), target_(target) {
  AsStepOf(std::string(kWriteAction), target_, [&] {
    // The name holds the process id and a counter; one left by a killed run of an earlier
    // process with the same id is passed over.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = posix::TempNameBeside(target, tag);
      if (fs_.Stat(name).kind != FileKind::Missing) continue;
      out_ = fs_.OpenWrite(name, WriteMode::CreateNew);
      try {
        created_ = out_->Stat();
      } catch (const RunError&) {
        // Rolled back: the destructor of an object never made does not run.
        out_.reset();
        RemoveQuietly(fs_, name);
        throw;
      }
      tempPath_ = name;
      return;
    }
    Fail(std::string(kWriteAction), target_, "no free temporary name in its directory");
  });
}

ReplacementFile::~ReplacementFile() {
  if (committed_ || tempPath_.empty()) return;
  out_.reset();
  RemoveQuietly(fs_, tempPath_);
}

void ReplacementFile::Write(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= kBuffer) Flush();
}

void ReplacementFile::CopyFrom(InputFile& from, uint64_t offset, uint64_t n) {
  if (n < kBuffer) {
    size_t at = buffer_.size();
    buffer_.resize(at + static_cast<size_t>(n));
    size_t got = from.ReadAt(offset, buffer_.data() + at, static_cast<size_t>(n));
    if (got < n) Fail("cannot copy from", target_, "the archive shrank while it was copied");
    if (buffer_.size() >= kBuffer) Flush();
    return;
  }
  Flush();
  AsStepOf(std::string(kWriteAction), target_, [&] { out_->CopyFrom(from, offset, n); });
}

void ReplacementFile::WriteAt(uint64_t offset, std::string_view bytes) {
  Flush();
  AsStepOf(std::string(kWriteAction), target_, [&] { out_->WriteAt(offset, bytes); });
}

void ReplacementFile::Flush() {
  if (buffer_.empty()) return;
  AsStepOf(std::string(kWriteAction), target_, [&] { out_->Write(buffer_); });
  buffer_.clear();
}

void ReplacementFile::CommitReplacing(const FileStat& old) {
  Flush();
  AsStepOf(std::string(kWriteAction), target_, [&] { out_->SetModeAndOwner(old); });
  Finish(true);
}

void ReplacementFile::CommitNew() {
  Finish(false);
}

void ReplacementFile::Seal(const FileStat& old) {
  Flush();
  AsStepOf(std::string(kWriteAction), target_, [&] { out_->SetModeAndOwner(old); });
  out_.reset();
}

void ReplacementFile::RequireOwnTemporary() {
  FileStat now = fs_.Stat(tempPath_);
  if (now.kind == FileKind::Regular && now.SameFile(created_)) return;
  // Not ours any more: left where it is, for whoever put it there.
  committed_ = true;
  Fail("cannot replace the archive", target_,
       "its temporary copy " + tempPath_ + " was replaced by another file");
}

void ReplacementFile::RenameOver() {
  RequireOwnTemporary();
  AsStepOf("cannot replace the archive", target_, [&] { fs_.Rename(tempPath_, target_, true); });
  committed_ = true;
}

void ReplacementFile::Finish(bool replace) {
  Flush();
  AsStepOf(std::string(kWriteAction), target_, [&] { out_->Sync(); });
  out_.reset();
  RequireOwnTemporary();
  AsStepOf(replace ? "cannot replace the archive" : "cannot create", target_,
           [&] { fs_.Rename(tempPath_, target_, replace); });
  committed_ = true;
  try {
    fs_.SyncDirectory(posix::DirName(target_));
  } catch (const RunError&) {
    // The new archive is in place and cannot be taken back; only its durability is in doubt.
  }
}

}  // namespace kovra::archive_internal
