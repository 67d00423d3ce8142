/*
 * Replaces an archive's FILE_ID.DIZ through libzip while all file access stays with the program's
 * own file classes. LibzipPutDiz opens the archive, marks old members deleted and adds the new
 * one; zip_close then does the writing by calling back into SeamSource. Kept members are read from
 * the old file while output goes to a separate replacement, which takes over on commit. An
 * exception inside a callback is parked in SeamSource, so code that sees libzip fail must ask for
 * it before reporting libzip's own error.
 */
#include "archive/archive_zipsource.h"

#include <zip.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <optional>

#include "archive/archive_common.h"
#include "archive/archive_replacement.h"

namespace kovra::archive_internal {

namespace {

// A libzip source over an InputFile for reading and a ReplacementFile for writing. A RunError
// inside a callback cannot cross libzip's C code: it is kept and thrown again once libzip
// returns.
class SeamSource {
 public:
  // OpenRead and Stat run before libzip is involved, so their exceptions reach the caller
  // directly. `in_` has to be declared before `stat_`, which is filled from the open file.
  SeamSource(FileSystem& fs, const std::string& path)
      : fs_(fs), path_(path), in_(fs.OpenRead(path)), stat_(in_->Stat()) {
    zip_error_init(&error_);
  }
  SeamSource(const SeamSource&) = delete;
  SeamSource& operator=(const SeamSource&) = delete;
  ~SeamSource() { zip_error_fini(&error_); }

  // libzip sends each source command here, with `self` as given to zip_source_function_create. A
  // result of -1 means failure, and libzip then fetches the details from error_ through
  // ZIP_SOURCE_ERROR.
  static zip_int64_t Callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* source = static_cast<SeamSource*>(self);
    try {
      return source->Handle(data, len, cmd);
    } catch (...) {
      source->failure_ = std::current_exception();
      zip_error_set(&source->error_, cmd == ZIP_SOURCE_READ ? ZIP_ER_READ : ZIP_ER_WRITE, 0);
      return -1;
    }
  }

  // Throws what a callback caught, if anything.
  void RethrowFailure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  zip_int64_t Handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd);
  zip_int64_t HandleWrite(void* data, zip_uint64_t len, zip_source_cmd_t cmd);
  zip_int64_t Stat(void* data, zip_uint64_t len);
  zip_int64_t Seek(uint64_t& pos, uint64_t size, void* data, zip_uint64_t len);

  FileSystem& fs_;
  std::string path_;
  std::unique_ptr<InputFile> in_;
  FileStat stat_;
  uint64_t pos_ = 0;
  // Filled by BEGIN_WRITE and emptied by commit or rollback; the write commands in between rely on
  // it.
  std::optional<ReplacementFile> out_;
  uint64_t writePos_ = 0;
  uint64_t written_ = 0;
  zip_error_t error_;
  std::exception_ptr failure_;
};

// Shared by the read and write positions. libzip's helper works out the target from `pos` and
// `size` and refuses one outside 0..size, in which case `pos` is unchanged.
zip_int64_t SeamSource::Seek(uint64_t& pos, uint64_t size, void* data, zip_uint64_t len) {
  zip_int64_t at = zip_source_seek_compute_offset(pos, size, data, len, &error_);
  if (at < 0) return -1;
  pos = static_cast<uint64_t>(at);
  return 0;
}

zip_int64_t SeamSource::Handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      pos_ = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      size_t got = in_->ReadAt(pos_, static_cast<char*>(data), static_cast<size_t>(len));
      pos_ += got;
      return static_cast<zip_int64_t>(got);
    }
    // CLOSE and FREE release nothing: this object belongs to LibzipPutDiz, and `in_` has to
    // survive being closed and opened again.
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
    // Zero says that an empty file is not a valid archive. libzip accepts one from a source that
    // lacks this command, so SUPPORTS has to list it.
    case ZIP_SOURCE_ACCEPT_EMPTY:
      return 0;
    case ZIP_SOURCE_STAT:
      return Stat(data, len);
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&error_, data, len);
    case ZIP_SOURCE_SEEK:
      return Seek(pos_, stat_.size, data, len);
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(pos_);
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
    default:
      return HandleWrite(data, len, cmd);
  }
}

zip_int64_t SeamSource::HandleWrite(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  switch (cmd) {
    case ZIP_SOURCE_BEGIN_WRITE:
      out_.emplace(fs_, path_, "zip");
      writePos_ = written_ = 0;
      return 0;
    case ZIP_SOURCE_WRITE:
      out_->WriteAt(writePos_, std::string_view(static_cast<const char*>(data), len));
      writePos_ += len;
      // Seeking back and overwriting must not shrink the size: after 100 bytes, a seek to 10 and
      // 20 more, writePos_ is 30 and written_ stays 100.
      written_ = std::max(written_, writePos_);
      return static_cast<zip_int64_t>(len);
    case ZIP_SOURCE_SEEK_WRITE:
      return Seek(writePos_, written_, data, len);
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(writePos_);
    case ZIP_SOURCE_COMMIT_WRITE:
      out_->CommitReplacing(stat_);
      out_.reset();
      return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
      out_.reset();
      return 0;
    case ZIP_SOURCE_REMOVE:
      fs_.Remove(path_);
      return 0;
    default:
      zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

zip_int64_t SeamSource::Stat(void* data, zip_uint64_t len) {
  auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
  if (st == nullptr) return -1;
  zip_stat_init(st);
  st->size = stat_.size;
  // Nanoseconds to whole seconds: 1500000000 becomes 1. libzip uses only the fields whose bits are
  // set in `valid`.
  st->mtime = static_cast<time_t>(stat_.mtimeNs / 1000000000);
  st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
  return sizeof(zip_stat_t);
}

// Owns an open libzip archive; one never closed successfully is discarded, which leaves the file
// as it was.
class ZipHandle {
 public:
  explicit ZipHandle(zip_t* z) : z_(z) {}
  ZipHandle(const ZipHandle&) = delete;
  ZipHandle& operator=(const ZipHandle&) = delete;
  ~ZipHandle() {
    if (z_ != nullptr) zip_discard(z_);
  }
  zip_t* Get() const { return z_; }
  // To be called only after zip_close succeeds: that frees the archive, and discarding it again
  // would be a double free. After a failed close the archive is still open and still needs the
  // discard.
  void Closed() { z_ = nullptr; }
  std::string LastError() const { return zip_error_strerror(zip_get_error(z_)); }

 private:
  zip_t* z_;
};

// On success the archive owns the libzip source. On failure a parked callback exception goes
// first; otherwise libzip's code decides between a damaged archive and a failed run.
zip_t* Open(SeamSource& source, const std::string& path) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_function_create(&SeamSource::Callback, &source, &error);
  zip_t* z = src == nullptr ? nullptr : zip_open_from_source(src, ZIP_CHECKCONS, &error);
  if (z != nullptr) return z;
  // zip_open_from_source leaves the source with the caller when it fails, and it must be freed
  // before anything below throws.
  if (src != nullptr) zip_source_free(src);
  int code = zip_error_code_zip(&error);
  // Copied because the text may belong to `error`, which is cleared on the next line.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  source.RethrowFailure();
  switch (code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_CRC:
    case ZIP_ER_EOF:
    case ZIP_ER_SEEK:
    case ZIP_ER_COMPRESSED_DATA:
      Damaged("not a ZIP archive", path, text);
    case ZIP_ER_MULTIDISK:
      Damaged("cannot rewrite", path, text);
    default:
      Fail("cannot open", path, text);
  }
}

// Stored rather than deflated, so that even unzippers older than deflate can read it; dated now.
void AddStored(ZipHandle& zip, const std::string& path, std::string_view data) {
  const std::string name(kDizName);
  // The 0 means libzip neither copies nor frees the bytes, so `data` must stay valid until
  // zip_close has read it.
  zip_source_t* source = zip_source_buffer(zip.Get(), data.data(), data.size(), 0);
  if (source == nullptr) Fail("cannot add " + name + " to", path, zip.LastError());
  zip_int64_t index = zip_file_add(zip.Get(), name.c_str(), source, ZIP_FL_ENC_CP437);
  if (index < 0) {
    // Only a successful zip_file_add takes over the source.
    zip_source_free(source);
    Fail("cannot add " + name + " to", path, zip.LastError());
  }
  auto entry = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(zip.Get(), entry, ZIP_CM_STORE, 0) != 0 ||
      zip_file_set_mtime(zip.Get(), entry, std::time(nullptr), 0) != 0 ||
      zip_file_set_external_attributes(zip.Get(), entry, 0, ZIP_OPSYS_DOS, 0x20) != 0) {
    Fail("cannot add " + name + " to", path, zip.LastError());
  }
}

}  // namespace

void LibzipPutDiz(FileSystem& fs, const std::string& path, std::string_view diz) {
  // Declared before `zip` so that it is destroyed after it: discarding the archive still calls
  // back into the source.
  SeamSource source(fs, path);
  ZipHandle zip(Open(source, path));
  // zip_name_locate finds one spelling only; an archive may hold several.
  zip_int64_t count = zip_get_num_entries(zip.Get(), 0);
  // zip_delete only marks an entry, so indices and `count` hold throughout the loop.
  for (zip_int64_t i = 0; i < count; ++i) {
    auto entry = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(zip.Get(), entry, ZIP_FL_ENC_RAW);
    if (name == nullptr) Damaged("not a ZIP archive", path, zip.LastError());
    if (IsDizName(name) && zip_delete(zip.Get(), entry) != 0)
      Fail("cannot replace " + std::string(name) + " in", path, zip.LastError());
  }
  // Must follow the deletions: without an overwrite flag, zip_file_add refuses a name that is
  // still present.
  AddStored(zip, path, diz);
  if (zip_close(zip.Get()) != 0) {
    source.RethrowFailure();
    Fail("cannot write the new archive", path, zip.LastError());
  }
  zip.Closed();
}

}  // namespace kovra::archive_internal
