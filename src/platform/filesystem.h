#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/filestat.h"

namespace kovra {

class InputFile {
 public:
  virtual ~InputFile() = default;
  // Reads up to `n` bytes into `buf`; 0 means the end of the file. Throws RunError.
  virtual size_t Read(char* buf, size_t n) = 0;
  // Reads up to `n` bytes at `offset`, fewer only at the end of the file; the position of Read
  // is left alone.
  virtual size_t ReadAt(uint64_t offset, char* buf, size_t n) = 0;
  virtual FileStat Stat() = 0;
};

class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Writes all of `bytes` at the file's current position (its end when opened for appending).
  virtual void Write(std::string_view bytes) = 0;
  // Writes `bytes` at byte `offset`, leaving the current position alone. On a file opened for
  // appending, Linux writes at the end whatever the offset: use WriteMode::Update.
  virtual void WriteAt(uint64_t offset, std::string_view bytes) = 0;
  // Cuts the file to `length` bytes (or extends it with zeros).
  virtual void Truncate(uint64_t length) = 0;
  virtual void Sync() = 0;
  virtual FileStat Stat() = 0;
  // Writes `n` bytes of `from`, read from its byte `offset`, at the current position: inside the
  // kernel where it can (copy_file_range, which shares the blocks on file systems that can clone
  // them), read and written otherwise. Fails when `from` ends early.
  virtual void CopyFrom(InputFile& from, uint64_t offset, uint64_t n) = 0;
  // Gives the file the permission bits of `like` and, where this process may, its owner and group.
  virtual void SetModeAndOwner(const FileStat& like) = 0;
};

enum class WriteMode {
  Append,     // create if missing, write at the end
  Truncate,   // create if missing, empty it
  CreateNew,  // fail if the name exists
  Update,     // create if missing, write only where WriteAt says
  Existing,   // fail if missing, write only where WriteAt says
};

// Held while a run works on a board; released when it goes (or when its process dies).
class DirectoryLock {
 public:
  virtual ~DirectoryLock() = default;
};

// Whether another process has a file open for writing.
enum class WriterCheck {
  NoWriter,   // nobody has it open for writing now
  HasWriter,  // somebody does: the file may still be growing
  Unknown,    // the system cannot tell (no lease for this user or on this file system)
};

// Host file operations on host paths. Everything that fails throws RunError with the cause.
// Whatever is opened must be a regular file: a FIFO, device, socket, directory or symbolic link
// at the name is refused ("cannot open X: it is a FIFO") without blocking, and a file that has
// more than one name is never opened for writing, so nothing reaches a file linked from elsewhere.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // A directory below which no symbolic link is followed: a drive root, "/" or "" (the current
  // directory). The root itself may be reached through links: it is the operator's mapping. The
  // real file system opens every directory below a root once, from the root, and does every
  // operation on a name relative to that descriptor, so that a directory swapped for a link after
  // it was opened redirects nothing, and one swapped before is refused.
  virtual void AddRoot(const std::string& root) { (void)root; }
  virtual FileKind Kind(const std::string& path) = 0;
  // lstat: a symbolic link is reported as Link, never followed; kind Missing when absent.
  virtual FileStat Stat(const std::string& path) = 0;
  // Entry names of a directory ("" is the current directory), without "." and "..";
  // empty when it cannot be read.
  virtual std::vector<std::string> List(const std::string& dir) = 0;
  // List for a caller that walks every name: the real file system answers from the directory's
  // index (made from this one listing when it has none), so the lookups after it list nothing.
  virtual std::vector<std::string> ListIndexed(const std::string& dir) { return List(dir); }
  // The entry of `dir` that `name` stands for on DOS: `name` itself when it is there, else the
  // first case-blind match in byte order; nullopt when there is none. This one lists the
  // directory; the real file system answers from an index.
  virtual std::optional<DirEntry> FindCaseBlind(const std::string& dir, const std::string& name,
                                                Freshness freshness);
  // A number that stays the same for as long as every directory found by its exact spelling in
  // an answer marked `indexed` still stands at its path; nullopt where there is no such number
  // (this one), and then no answer may be kept for later. Freshness::Now reads the changes first.
  virtual std::optional<uint64_t> DirectoriesStamp(Freshness freshness) {
    (void)freshness;
    return std::nullopt;
  }
  // stat(2): like Stat, but a symbolic link is followed to what it names.
  virtual FileStat StatFollowingLinks(const std::string& path) { return Stat(path); }
  // Refuses a symbolic link.
  virtual std::unique_ptr<InputFile> OpenRead(const std::string& path) = 0;
  // Refuses a symbolic link.
  virtual std::unique_ptr<OutputFile> OpenWrite(const std::string& path, WriteMode mode) = 0;
  // Like OpenRead and OpenWrite, but `path` lies below `base` (a drive root, "/", or "" for the
  // current directory) and no component of it after `base` may be a symbolic link, checked as the
  // file is opened; `base` itself may be reached through links. This one only opens `path`.
  virtual std::unique_ptr<InputFile> OpenReadBeneath(const std::string& base,
                                                     const std::string& path);
  virtual std::unique_ptr<OutputFile> OpenWriteBeneath(const std::string& base,
                                                       const std::string& path, WriteMode mode);
  virtual uint64_t Length(const std::string& path) = 0;
  // Up to `n` bytes from `offset`; fewer at the end of the file.
  virtual std::string ReadAt(const std::string& path, uint64_t offset, size_t n) = 0;
  // With replace false the rename fails when `to` exists, as it does on DOS.
  virtual void Rename(const std::string& from, const std::string& to, bool replace) = 0;
  // A second name for a file; false when the file system cannot link (then copy instead).
  // Fails when `to` exists.
  virtual bool Link(const std::string& from, const std::string& to) = 0;
  virtual void Remove(const std::string& path) = 0;
  // Creates the directory `path` with permission bits `mode`; fails when the name exists.
  // This one cannot create directories.
  virtual void MakeDirectory(const std::string& path, unsigned mode);
  // Makes the names created or removed in `dir` durable.
  virtual void SyncDirectory(const std::string& dir) = 0;
  // Makes the bytes of every file in `files` and the names in every directory of `directories`
  // durable, as Sync on each file and SyncDirectory on each directory would (which this one
  // does); fails when any of them may not be. The real file system flushes each file system
  // once instead, which also flushes what other processes wrote there.
  virtual void SyncTogether(const std::vector<std::string>& files,
                            const std::vector<std::string>& directories);
  // An exclusive advisory lock on a directory, or null when another process holds it; then
  // `holder` says who ("process 1234"). The lock dies with its process.
  virtual std::unique_ptr<DirectoryLock> TryLockDirectory(const std::string& dir,
                                                          std::string& holder) = 0;
  // Unknown wherever a lease cannot be taken: never NoWriter without the lease.
  virtual WriterCheck CheckWriters(const std::string& path) = 0;
  // CheckWriters of a file whose lstat was `seen` a moment ago, right after the lookup that found
  // it. The real file system answers NoWriter from the directory index where that can know
  // (DirectoryIndex::Quiet, as of that lookup), and asks the file otherwise; this one always asks
  // the file.
  virtual WriterCheck CheckWritersOf(const std::string& path, const FileStat& seen) {
    (void)seen;
    return CheckWriters(path);
  }
  // Creates `to` whole: `fill` writes the bytes into a file that nobody can see or swap before it
  // gets its name, which happens after `fill` returns and fails when `to` exists. When anything
  // fails nothing is left behind. The real file system writes a file without a name (O_TMPFILE)
  // and links it into place; elsewhere a temporary name beside `to`, checked to be the same file
  // right before it is renamed.
  virtual void WriteNewFile(const std::string& to, const std::function<void(OutputFile&)>& fill);
  // The absolute path of the current directory, for messages.
  virtual std::string CurrentDirectory() { return "."; }
  // Whether this process may create and remove names in the directory `path` (or write the file
  // `path`), as the system would decide it for the run's user. This one says yes.
  virtual bool MayWrite(const std::string& path) {
    (void)path;
    return true;
  }
  // The user the run's file operations are checked for.
  virtual uint32_t UserId() { return 0; }
};

// The real file system, through POSIX calls.
std::unique_ptr<FileSystem> MakeRealFileSystem();

// Reads a whole file; for small files only (keyword files are streamed, not read this way).
std::string ReadWholeFile(FileSystem& fs, const std::string& path);

}  // namespace kovra
