#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// What lstat says a path is; symbolic links are never followed, so they are Other.
enum class FileKind { Missing, Regular, Directory, Other };

class InputFile {
 public:
  virtual ~InputFile() = default;
  // Reads up to `n` bytes into `buf`; 0 means the end of the file. Throws RunError.
  virtual size_t Read(char* buf, size_t n) = 0;
};

class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Writes all of `bytes` at the file's current position (its end when opened for appending).
  virtual void Write(std::string_view bytes) = 0;
  // Writes `bytes` at byte `offset`, leaving the current position alone. On a file opened for
  // appending, Linux writes at the end whatever the offset: use WriteMode::Update.
  virtual void WriteAt(uint64_t offset, std::string_view bytes) = 0;
  virtual void Sync() = 0;
};

enum class WriteMode {
  Append,     // create if missing, write at the end
  Truncate,   // create if missing, empty it
  CreateNew,  // fail if the name exists
  Update,     // create if missing, write only where WriteAt says
};

// Host file operations on host paths. Everything that fails throws RunError with the cause.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual FileKind Kind(const std::string& path) = 0;
  // Entry names of a directory ("" is the current directory), without "." and "..";
  // empty when it cannot be read.
  virtual std::vector<std::string> List(const std::string& dir) = 0;
  // Refuses a symbolic link.
  virtual std::unique_ptr<InputFile> OpenRead(const std::string& path) = 0;
  // Refuses a symbolic link.
  virtual std::unique_ptr<OutputFile> OpenWrite(const std::string& path, WriteMode mode) = 0;
  virtual uint64_t Length(const std::string& path) = 0;
  // Up to `n` bytes from `offset`; fewer at the end of the file.
  virtual std::string ReadAt(const std::string& path, uint64_t offset, size_t n) = 0;
  // With replace false the rename fails when `to` exists, as it does on DOS.
  virtual void Rename(const std::string& from, const std::string& to, bool replace) = 0;
  // A second name for a file; false when the file system cannot link (then copy instead).
  // Fails when `to` exists.
  virtual bool Link(const std::string& from, const std::string& to) = 0;
  virtual void Remove(const std::string& path) = 0;
};

// The real file system, through POSIX calls.
std::unique_ptr<FileSystem> MakeRealFileSystem();

// Reads a whole file; for small files only (keyword files are streamed, not read this way).
std::string ReadWholeFile(FileSystem& fs, const std::string& path);

}  // namespace kovra
