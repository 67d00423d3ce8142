#include "platform/archive_zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <ctime>

#include "platform/archive_common.h"

namespace kovra::archive_internal {

namespace {

// Owns an open libzip archive; one never closed successfully is discarded, which leaves the file
// on disk as it was.
class ZipHandle {
 public:
  explicit ZipHandle(zip_t* z) : z_(z) {}
  ZipHandle(const ZipHandle&) = delete;
  ZipHandle& operator=(const ZipHandle&) = delete;
  ~ZipHandle() {
    if (z_ != nullptr) zip_discard(z_);
  }
  zip_t* Get() const { return z_; }

  void Close(const std::string& path) {
    if (zip_close(z_) != 0) Fail(path + ": cannot write the ZIP archive: " + LastError());
    z_ = nullptr;
  }
  std::string LastError() const { return zip_error_strerror(zip_get_error(z_)); }

 private:
  zip_t* z_;
};

std::string OpenErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

void RequireStorableName(const std::string& path, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) {
    Fail(path + ": bad member name for a ZIP archive");
  }
}

// Stored rather than deflated, so that even unzippers older than deflate can read it; dated now.
void AddStored(ZipHandle& zip, const std::string& path, const std::string& name,
               std::string_view data) {
  zip_source_t* source = zip_source_buffer(zip.Get(), data.data(), data.size(), 0);
  if (source == nullptr) Fail(path + ": cannot add " + name + ": " + zip.LastError());
  zip_int64_t index = zip_file_add(zip.Get(), name.c_str(), source, ZIP_FL_ENC_CP437);
  if (index < 0) {
    zip_source_free(source);
    Fail(path + ": cannot add " + name + ": " + zip.LastError());
  }
  auto entry = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(zip.Get(), entry, ZIP_CM_STORE, 0) != 0 ||
      zip_file_set_mtime(zip.Get(), entry, std::time(nullptr), 0) != 0 ||
      zip_file_set_external_attributes(zip.Get(), entry, 0, ZIP_OPSYS_DOS, 0x20) != 0) {
    Fail(path + ": cannot add " + name + ": " + zip.LastError());
  }
}

}  // namespace

void ZipPutDiz(const std::string& path, std::string_view diz) {
  struct stat st = RequireRegularFile(path);
  // libzip takes an empty file for an empty archive; here it is a damaged one.
  if (st.st_size == 0) Fail(path + ": not a ZIP archive: empty file");

  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CHECKCONS, &code);
  if (z == nullptr) {
    bool damaged = code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS || code == ZIP_ER_CRC ||
                   code == ZIP_ER_MULTIDISK || code == ZIP_ER_EOF || code == ZIP_ER_SEEK;
    Fail(path + (damaged ? ": not a ZIP archive: " : ": cannot open: ") + OpenErrorText(code));
  }
  ZipHandle zip(z);

  // zip_name_locate finds one spelling only; an archive may hold several.
  zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto entry = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(z, entry, ZIP_FL_ENC_RAW);
    if (name == nullptr) Fail(path + ": cannot read the ZIP directory: " + zip.LastError());
    if (IsDizName(name) && zip_delete(z, entry) != 0) {
      Fail(path + ": cannot replace " + name + ": " + zip.LastError());
    }
  }
  AddStored(zip, path, std::string(kDizName), diz);
  zip.Close(path);
}

void ZipCreate(const std::string& path, const std::string& memberName, std::string_view data) {
  RequireStorableName(path, memberName);
  RequireMissing(path);
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (z == nullptr) Fail(path + ": cannot create: " + OpenErrorText(code));
  ZipHandle zip(z);
  AddStored(zip, path, memberName, data);
  zip.Close(path);
}

}  // namespace kovra::archive_internal
