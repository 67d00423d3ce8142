// The floor of the sorting benchmark: the least work that leaves a board as `kovra /BATCH /Z-`
// leaves it. It does no keyword matching: it replays the decisions of a kovra.log written by a
// run of the same board, and does for each entry only what that decision needs:
//   - an existence test of the upload (one fstatat), with a case-blind fallback in a hash index
//     of the directory's upper-cased names, listed once at the start and kept current by the
//     floor's own links, unlinks and renames;
//   - for a move, the case-blind check of the destination in its index, link() into it and
//     unlink() of the source; into an area on another file system, a copy instead: the bytes
//     copied in the kernel into a file without a name in the area, which is then linked in;
//   - the console line and the log line, one write() each;
//   - the entry's 78-byte records appended to the destination list, or written back to the
//     source list, in one write() each. A list's tail (a closing Ctrl-Z, a last line without its
//     end) is looked at once, when the floor first opens the list; from then on only the floor
//     writes it.
// Per source area the list is renamed to temp.kvr, read in blocks, and afterwards temp.kvr
// becomes kovra.bak beside the list of the entries written back, as in Kovra's run. Entries are
// re-formatted with Kovra's own reformatter (the list bytes depend on it), unless /R- is given.
//
// Any decision that the board contradicts (an upload the log calls missing that exists, a move
// into a directory that holds the name already) ends the floor with an error, and so does any
// log line it has no replay for: it never reports a time for a run that did not happen.
//
// With --reliable the floor also pays, at their least, for what a run must do to lose and double
// nothing under kills and power cuts: one write of a record per entry into a journal before the
// entry's effects, a writer check of every upload it moves (open, a read lease, close), and the
// source's removal held back until the lists and directories of a batch of 4096 moves are
// flushed (one fsync of each, and one syncfs for the copies' bytes), the source directories
// flushed after. An upload that was copied is looked at (one fstatat) after its copy and again
// before its old name goes, and checked for writers again then (open, a read lease, close), since
// a writer's bytes added meanwhile, or written by one that opened it meanwhile, would go with the
// old name.
//
// With --diz (the log of a /BATCH run replayed) each moved archive also gets its FILE_ID.DIZ, by
// Kovra's own archive writer (in place, as a run writes into archives it has just moved in), in
// batches of 4096 after the old names are gone.
//
// usage: kovra_floor KOVRA_LOG [/R-] [--reliable] [--diz]    run in the board's directory, as
//                                                             kovra is

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/archive.h"
#include "platform/clock.h"
#include "platform/commands.h"
#include "platform/console.h"
#include "platform/cp437.h"
#include "platform/dosfs.h"
#include "platform/filesystem.h"
#include "platform/stopsignal.h"
#include "run/config.h"
#include "run/descriptions.h"
#include "run/driver.h"
#include "run/listformat.h"
#include "run/listwriter.h"
#include "run/reformat.h"
#include "run/report.h"
#include "run/runstate.h"
#include "run/scan.h"
#include "ui/screen.h"
#include "ui/views.h"

namespace {

using kovra::DosFs;
using kovra::UpperAscii;

[[noreturn]] void Fail(const std::string& message) {
  throw std::runtime_error(message);
}

[[noreturn]] void FailErrno(const std::string& what) {
  Fail(what + ": " + std::strerror(errno));
}

void WriteAll(int fd, std::string_view bytes, const char* what) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) FailErrno(std::string("cannot write ") + what);
    bytes.remove_prefix(static_cast<size_t>(put));
  }
}

void PwriteAll(int fd, std::string_view bytes, uint64_t offset, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) FailErrno("cannot write " + what);
    bytes.remove_prefix(static_cast<size_t>(put));
    offset += static_cast<uint64_t>(put);
  }
}

struct Spelling {
  std::string name;
  bool regular = false;
};

// A directory's names by their upper-cased form, from one listing; the floor keeps it current.
class DirIndex {
 public:
  explicit DirIndex(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) FailErrno("cannot open the directory " + path_);
    int listFd = ::dup(fd_);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (dir == nullptr) FailErrno("cannot list " + path_);
    while (const dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool regular = e->d_type == DT_REG;
      struct stat st {};
      if (e->d_type == DT_UNKNOWN && ::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        regular = S_ISREG(st.st_mode);
      Add(name, regular);
    }
    ::closedir(dir);
  }
  DirIndex(const DirIndex&) = delete;
  DirIndex& operator=(const DirIndex&) = delete;
  ~DirIndex() { ::close(fd_); }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // What a DOS lookup of `name` finds: the exact spelling, else the first in byte order.
  const Spelling* Find(const std::string& name) const {
    auto it = byUpper_.find(UpperAscii(name));
    if (it == byUpper_.end()) return nullptr;
    const Spelling* best = nullptr;
    for (const Spelling& s : it->second) {
      if (s.name == name) return &s;
      if (best == nullptr || s.name < best->name) best = &s;
    }
    return best;
  }
  void Add(const std::string& name, bool regular) {
    byUpper_[UpperAscii(name)].push_back({name, regular});
  }
  void Remove(const std::string& name) {
    auto it = byUpper_.find(UpperAscii(name));
    if (it == byUpper_.end()) return;
    std::erase_if(it->second, [&](const Spelling& s) { return s.name == name; });
    if (it->second.empty()) byUpper_.erase(it);
  }
  // The name a file created as `name` gets: an existing spelling wins, as in Kovra.
  std::string NameFor(const std::string& name) const {
    const Spelling* s = Find(name);
    return s == nullptr ? name : s->name;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::unordered_map<std::string, std::vector<Spelling>> byUpper_;
};

// A list the floor appends to, opened at its first append.
class ListAppender {
 public:
  ListAppender(DirIndex& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ListAppender(const ListAppender&) = delete;
  ListAppender& operator=(const ListAppender&) = delete;
  ~ListAppender() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Sync() {
    if (fd_ >= 0 && ::fsync(fd_) != 0) FailErrno("cannot flush " + What());
  }

  void Append(std::string_view records) {
    if (fd_ < 0) Open();
    std::string bytes = std::move(lineEnd_);
    lineEnd_.clear();
    bytes += records;
    PwriteAll(fd_, bytes, offset_, What());
    offset_ += bytes.size();
  }
  // Creates the list when it does not exist yet, as Kovra does at the end of a source area.
  void Touch() {
    if (fd_ < 0) Open();
  }

 private:
  std::string What() const { return dir_.path() + "/" + name_; }

  // The tail as Kovra's append treats it: a closing Ctrl-Z is written over, and a last line
  // without its end gets one.
  void Open() {
    bool existed = dir_.Find(name_) != nullptr;
    fd_ = ::openat(dir_.fd(), name_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) FailErrno("cannot open " + What());
    if (!existed) dir_.Add(name_, true);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) FailErrno("cannot stat " + What());
    offset_ = static_cast<uint64_t>(st.st_size);
    if (offset_ == 0) return;
    char tail[2] = {0, 0};
    size_t n = offset_ >= 2 ? 2 : 1;
    if (::pread(fd_, tail, n, static_cast<off_t>(offset_ - n)) != static_cast<ssize_t>(n))
      FailErrno("cannot read " + What());
    char last = tail[n - 1];
    if (last == kovra::kEndOfFileMark) {
      --offset_;
      if (n == 2 && tail[0] != '\n') lineEnd_ = "\r\n";
    } else if (last == '\r') {
      lineEnd_ = "\n";
    } else if (last != '\n') {
      lineEnd_ = "\r\n";
    }
  }

  DirIndex& dir_;
  std::string name_;
  int fd_ = -1;
  uint64_t offset_ = 0;
  std::string lineEnd_;
};

// The decision lines of the last run in a kovra.log, in order.
class Replay {
 public:
  explicit Replay(const std::string& path) {
    std::string bytes;
    {
      auto host = kovra::MakeRealFileSystem();
      bytes = kovra::ReadWholeFile(*host, path);
    }
    size_t start = 0;
    for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
      lines_.push_back(bytes.substr(start, end - start));
    // The last run's header: an empty line, the dashes with the date and time, an empty line.
    size_t header = lines_.size();
    for (size_t i = 0; i < lines_.size(); ++i)
      if (IsHeader(lines_[i])) header = i;
    if (header == lines_.size()) Fail(path + " holds no run of Kovra");
    next_ = header + 2;
  }

  const std::string& Next() {
    if (next_ >= lines_.size()) Fail("the log ends before the board's entries do");
    return lines_[next_++];
  }
  bool AtEnd() const { return next_ >= lines_.size(); }

 private:
  static bool IsHeader(const std::string& line) {
    const std::string dashes(20, '-');
    return line.size() == 61 && line.starts_with(dashes + " ") && line.ends_with(" " + dashes);
  }

  std::vector<std::string> lines_;
  size_t next_ = 0;
};

enum class Verb { NotFound, Moved, Retained, AlreadyThere, Insufficient, Unsafe };

struct Decision {
  Verb verb = Verb::NotFound;
  std::string directory;  // the destination area's, for Moved, Retained and AlreadyThere
};

// The destination directory in "<dir> with N matches!", "<dir> by default!", ...
std::string DirectoryBeforeResult(std::string_view rest, const std::string& line) {
  for (std::string_view result : {" by default!", " by manual choice!"})
    if (rest.ends_with(result)) return std::string(rest.substr(0, rest.size() - result.size()));
  size_t with = rest.rfind(" with ");
  if (with == std::string_view::npos || !rest.ends_with(" matches!")) Fail("cannot read " + line);
  return std::string(rest.substr(0, with));
}

Decision ReadDecision(const std::string& line, const std::string& fileName,
                      const std::string& sourceDir) {
  if (line == "Insufficient matches to move " + sourceDir + fileName)
    return {Verb::Insufficient, ""};
  if (!line.starts_with(kovra::PaddedName(fileName)))
    Fail("the log does not follow the lists: " + fileName + " against \"" + line + "\"");
  std::string_view rest = std::string_view(line).substr(15);
  auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!rest.starts_with(prefix)) return std::nullopt;
    return rest.substr(prefix.size());
  };
  if (rest == "Not found in directory " + sourceDir + "!") return {Verb::NotFound, ""};
  if (after("Unsafe file name, left in ")) return {Verb::Unsafe, ""};
  if (auto dir = after("already exist in ")) return {Verb::AlreadyThere, std::string(*dir)};
  if (auto r = after(" moved to ")) return {Verb::Moved, DirectoryBeforeResult(*r, line)};
  if (auto r = after(" retained in ")) return {Verb::Retained, DirectoryBeforeResult(*r, line)};
  Fail("the floor has no replay for \"" + line + "\"");
}

std::string Records(const std::vector<std::string>& lines) {
  std::string records;
  records.reserve(lines.size() * kovra::kRecordLength);
  for (const std::string& line : lines) records += kovra::MakeRecord(line);
  return records;
}

std::string Trim(std::string_view text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

std::string_view Columns(std::string_view line, size_t first, size_t count) {
  return first >= line.size() ? std::string_view() : line.substr(first, count);
}

// The entry's lines re-formatted, from its description and info lines gathered as Kovra's scan
// gathers them.
kovra::ReformatResult Reformatted(const std::vector<std::string>& lines) {
  const std::string& first = lines.front();
  std::string description = Trim(Columns(first, 34, std::string::npos)) + " ";
  std::string info;
  int infoCount = 0;
  for (size_t n = 1; n < lines.size(); ++n) {
    if (kovra::IsInfoLine(lines[n])) {
      std::string piece(Columns(lines[n], 34, 41));
      piece.resize(41, ' ');
      info += piece;
      ++infoCount;
    } else {
      description += Trim(Columns(lines[n], 34, std::string::npos)) + " ";
    }
  }
  std::string_view text = description;
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  return kovra::ReformatDescription(text, info, infoCount, Columns(first, 0, 34));
}

struct Area {
  std::string dosDirectory;
  DirIndex* dir = nullptr;
  DirIndex* listDir = nullptr;
  std::string listName;
};

struct Entry {
  std::vector<std::string> lines;
  std::string fileName;
  std::string diz;  // FILE_ID.DIZ as Kovra's run would write it; empty for none
};

// A DOS path split into its directory (up to the last separator) and its last name.
std::pair<std::string, std::string> SplitPath(const std::string& dosPath) {
  size_t cut = dosPath.find_last_of("\\/");
  if (cut == std::string::npos) return {"", dosPath};
  return {dosPath.substr(0, cut + 1), dosPath.substr(cut + 1)};
}

class Floor {
 public:
  // `diz`: the archive writer that puts FILE_ID.DIZ into each moved archive, or null (/Z-).
  Floor(DosFs& fs, const std::string& replayLog, bool reformat, bool reliable,
        kovra::ArchiveWriter* diz)
      : fs_(fs), replay_(replayLog), reformat_(reformat), reliable_(reliable), diz_(diz) {
    log_ = ::open("kovra.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (log_ < 0) FailErrno("cannot open kovra.log");
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;
  ~Floor() {
    ::close(log_);
    if (journal_ >= 0) ::close(journal_);
  }

  void Sort(kovra::Run& run) {
    run_ = &run;
    auto clock = kovra::MakeRealClock();
    WriteAll(log_, "\r\n" + kovra::LogHeaderLine(clock->Now()) + "\r\n\r\n", "kovra.log");
    for (const kovra::DestArea& d : run.dests) {
      dests_.push_back(MakeArea(d.directory, d.listFile));
      auto [it, added] = destByDirectory_.emplace(d.directory, dests_.size() - 1);
      if (!added) it->second = kAmbiguous;
    }
    for (const kovra::SourceArea& s : run.sources) SortSource(MakeArea(s.directory, s.listFile));
    if (!replay_.AtEnd()) Fail("the log holds more decisions than the board has entries");
  }

 private:
  static constexpr size_t kAmbiguous = SIZE_MAX;

  DirIndex& Dir(const std::string& dosDirectory) {
    std::string host = fs_.Resolve(dosDirectory);
    auto it = dirs_.find(host);
    if (it == dirs_.end()) it = dirs_.emplace(host, std::make_unique<DirIndex>(host)).first;
    return *it->second;
  }

  Area MakeArea(const std::string& directory, const std::string& listFile) {
    auto [listDirectory, listName] = SplitPath(listFile);
    if (listName.empty()) Fail("the list path " + listFile + " names no file");
    return Area{directory, &Dir(directory), &Dir(listDirectory), listName};
  }

  ListAppender& List(const Area& area) {
    std::string key = area.listDir->path() + "/" + area.listDir->NameFor(area.listName);
    auto it = lists_.find(key);
    if (it == lists_.end())
      it = lists_
               .emplace(key, std::make_unique<ListAppender>(*area.listDir,
                                                            area.listDir->NameFor(area.listName)))
               .first;
    return *it->second;
  }

  void Say(const std::string& line) {
    WriteAll(STDOUT_FILENO, kovra::Cp437ToUtf8(line) + "\n", "the console");
    WriteAll(log_, line + "\r\n", "kovra.log");
  }

  void Rename(DirIndex& dir, const std::string& from, const std::string& to, unsigned flags) {
    if (::renameat2(dir.fd(), from.c_str(), dir.fd(), to.c_str(), flags) != 0)
      FailErrno("cannot rename " + dir.path() + "/" + from + " to " + to);
    dir.Remove(from);
    dir.Remove(to);
    dir.Add(to, true);
  }

  void SortSource(const Area& source) {
    DirIndex& listDir = *source.listDir;
    const Spelling* list = listDir.Find(source.listName);
    if (list == nullptr || !list->regular) return;
    if (listDir.Find(std::string(kovra::kTempListName)) != nullptr)
      Fail("a temp.kvr is left in " + listDir.path() + ": the floor does not recover it");
    const std::string listName = list->name;
    lists_.erase(listDir.path() + "/" + listName);
    const std::string temp(kovra::kTempListName);
    Rename(listDir, listName, temp, RENAME_NOREPLACE);
    if (reliable_) OpenJournal(listDir);
    auto host = kovra::MakeRealFileSystem();
    kovra::ListReader reader(host->OpenRead(listDir.path() + "/" + temp));
    ReadEntries(source, reader);
    List(source).Touch();
    Flush();
    Rename(listDir, temp, listDir.NameFor(std::string(kovra::kBackupListName)), 0);
    if (reliable_) {
      ::close(journal_);
      journal_ = -1;
      if (::unlinkat(listDir.fd(), "kovra.jnl", 0) != 0) FailErrno("cannot remove the journal");
    }
  }

  void ReadEntries(const Area& source, kovra::ListReader& reader) {
    std::string line;
    bool more = reader.Next(line);
    while (more) {
      if (line.empty() && reader.AtEnd()) break;
      if (line.empty() || line.starts_with("  "))
        Fail("the list of " + source.dosDirectory + " is broken: the floor sorts whole lists only");
      Entry entry;
      entry.fileName = kovra::FileNameOf(line);
      entry.lines.push_back(std::move(line));
      while ((more = reader.Next(line)) && line.starts_with("  "))
        entry.lines.push_back(std::move(line));
      Handle(source, entry);
    }
  }

  // The name of the upload on disk when it is a regular file, found case-blind.
  std::optional<std::string> FindUpload(const DirIndex& dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode)) return name;
      return std::nullopt;
    }
    if (errno != ENOENT) FailErrno("cannot look for " + dir.path() + "/" + name);
    const Spelling* other = dir.Find(name);
    if (other == nullptr || !other->regular) return std::nullopt;
    return other->name;
  }

  void Handle(const Area& source, Entry& entry) {
    const std::string& line = replay_.Next();
    Decision d = ReadDecision(line, entry.fileName, source.dosDirectory);
    if (kovra::IsPlainFileName(entry.fileName) == (d.verb == Verb::Unsafe))
      Fail("the floor does not agree with the log on the name: " + line);
    if (d.verb == Verb::Unsafe) {
      Say(line);
      List(source).Append(Records(entry.lines));
      return;
    }
    std::optional<std::string> upload = FindUpload(*source.dir, entry.fileName);
    if (upload.has_value() != (d.verb != Verb::NotFound))
      Fail("the board does not agree with the log: " + line);
    Say(line);
    if (!upload) return;
    kovra::CurrentEntry& e = run_->entry;
    e.reformatted = false;
    if (reformat_) {
      kovra::ReformatResult made = Reformatted(entry.lines);
      e.entryHead = std::string(Columns(entry.lines.front(), 0, 34));
      e.reformatted = true;
      run_->descriptionLineCount = made.descriptionLineCount;
      entry.lines = std::move(made.lines);
    }
    if (diz_ != nullptr) {
      e.lines = entry.lines;
      entry.diz = kovra::DizText(*run_);
    }
    if (reliable_) Record(entry);
    if (d.verb == Verb::Insufficient) {
      List(source).Append(Records(entry.lines));
      return;
    }
    Place(source, entry, *upload, d, line);
  }

  void Place(const Area& source, const Entry& entry, const std::string& upload, const Decision& d,
             const std::string& line) {
    auto it = destByDirectory_.find(d.directory);
    if (it == destByDirectory_.end() || it->second == kAmbiguous)
      Fail("no single destination area has the directory of \"" + line + "\"");
    const Area& dest = dests_[it->second];
    bool same = dest.dosDirectory == source.dosDirectory;
    if (same != (d.verb == Verb::Retained)) Fail("the board does not agree with the log: " + line);
    if (same) {
      List(dest).Append(Records(entry.lines));
      return;
    }
    const Spelling* there = dest.dir->Find(entry.fileName);
    if ((there != nullptr && there->regular) != (d.verb == Verb::AlreadyThere))
      Fail("the board does not agree with the log: " + line);
    if (d.verb == Verb::AlreadyThere) {
      List(source).Append(Records(entry.lines));
      return;
    }
    if (there != nullptr) Fail("the floor cannot move over a directory or link: " + line);
    if (reliable_) CheckWriters(*source.dir, upload);
    std::optional<struct stat> copied = Move(*source.dir, upload, *dest.dir, entry.fileName);
    if (reliable_ && copied) Unchanged(*source.dir, upload, *copied);
    List(dest).Append(Records(entry.lines));
    kovra::ArchiveKind kind = kovra::ArchiveKindOf(entry.fileName);
    if (diz_ != nullptr && !entry.diz.empty() && kind != kovra::ArchiveKind::None)
      dizJobs_.push_back({kind,
                          dest.dir->path() + "/" + entry.fileName,
                          entry.diz,
                          kovra::ArchiveOrigin::JustMovedIn,
                          {},
                          {}});
    if (!reliable_ && dizJobs_.size() == 4096) WriteDiz();
    if (reliable_) {
      held_.push_back({source.dir, upload, copied});
      touched_.insert(&List(dest));
      if (held_.size() == 4096) Flush();
      return;
    }
    Remove(*source.dir, upload);
  }

  void Remove(DirIndex& dir, const std::string& name) {
    if (::unlinkat(dir.fd(), name.c_str(), 0) != 0)
      FailErrno("cannot remove " + dir.path() + "/" + name);
    dir.Remove(name);
  }

  void OpenJournal(DirIndex& listDir) {
    if (journal_ >= 0) ::close(journal_);
    journal_ = ::openat(listDir.fd(), "kovra.jnl", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (journal_ < 0) FailErrno("cannot create the journal in " + listDir.path());
    journalEnd_ = 0;
  }

  // The least a journal record can be: the entry's records, before anything of it is done.
  void Record(const Entry& entry) {
    std::string record = Records(entry.lines);
    PwriteAll(journal_, record, journalEnd_, "the journal");
    journalEnd_ += record.size();
  }

  void CheckWriters(DirIndex& dir, const std::string& name) {
    int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) FailErrno("cannot open " + dir.path() + "/" + name);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN)
      Fail(dir.path() + "/" + name + " is still being written");
    ::close(fd);
  }

  // The lists and directories of the batch on disk, then the held sources removed.
  void Flush() {
    for (ListAppender* list : touched_) list->Sync();
    std::set<DirIndex*> dirs;
    for (const auto& area : dests_) dirs.insert(area.dir);
    for (DirIndex* dir : dirs)
      if (!held_.empty() && ::fsync(dir->fd()) != 0) FailErrno("cannot flush " + dir->path());
    if (copies_ >= 0 && ::syncfs(copies_) != 0) FailErrno("cannot flush the copies");
    std::set<DirIndex*> sources;
    for (const Held& h : held_) {
      if (h.copied) {
        Unchanged(*h.dir, h.name, *h.copied);
        CheckWriters(*h.dir, h.name);
      }
      Remove(*h.dir, h.name);
      sources.insert(h.dir);
    }
    for (DirIndex* dir : sources)
      if (::fsync(dir->fd()) != 0) FailErrno("cannot flush " + dir->path());
    held_.clear();
    touched_.clear();
    WriteDiz();
  }

  // The batch's FILE_ID.DIZ rewrites, as Kovra's run makes them once the old names are gone.
  void WriteDiz() {
    if (dizJobs_.empty()) return;
    diz_->PutDizBatch(dizJobs_);
    for (const kovra::DizJob& job : dizJobs_)
      if (job.outcome != kovra::DizJob::Outcome::Written)
        Fail("FILE_ID.DIZ could not be written into " + job.hostPath);
    dizJobs_.clear();
  }

  // What the upload was when it was copied; nothing for a link.
  std::optional<struct stat> Move(DirIndex& from, const std::string& fromName, DirIndex& to,
                                  const std::string& toName) {
    std::optional<struct stat> copied;
    if (::linkat(from.fd(), fromName.c_str(), to.fd(), toName.c_str(), 0) != 0) {
      if (errno != EXDEV)
        FailErrno("cannot link " + from.path() + "/" + fromName + " into " + to.path());
      copied = Copy(from, fromName, to, toName);
    }
    to.Add(toName, true);
    return copied;
  }

  // The upload is still what was copied: the floor has no replay for one that grew.
  static void Unchanged(DirIndex& dir, const std::string& name, const struct stat& then) {
    struct stat now {};
    if (::fstatat(dir.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
      FailErrno("cannot look at " + dir.path() + "/" + name);
    if (now.st_ino != then.st_ino || now.st_size != then.st_size ||
        now.st_mtim.tv_sec != then.st_mtim.tv_sec || now.st_mtim.tv_nsec != then.st_mtim.tv_nsec ||
        now.st_ctim.tv_sec != then.st_ctim.tv_sec || now.st_ctim.tv_nsec != then.st_ctim.tv_nsec)
      Fail(dir.path() + "/" + name + " changed after it was copied");
  }

  struct stat Copy(DirIndex& from, const std::string& fromName, DirIndex& to,
                   const std::string& toName) {
    const std::string what = from.path() + "/" + fromName;
    int in = ::openat(from.fd(), fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0) FailErrno("cannot open " + what);
    int out = ::openat(to.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (out < 0) FailErrno("cannot make a file in " + to.path());
    for (off_t at = 0; at < st.st_size;) {
      ssize_t n = ::sendfile(out, in, &at, static_cast<size_t>(st.st_size - at));
      if (n <= 0) FailErrno("cannot copy " + what);
    }
    std::string self = "/proc/self/fd/" + std::to_string(out);
    if (::linkat(AT_FDCWD, self.c_str(), to.fd(), toName.c_str(), AT_SYMLINK_FOLLOW) != 0)
      FailErrno("cannot link the copy of " + what + " into " + to.path());
    if (copies_ < 0) copies_ = ::dup(out);  // to flush the copies' file system by
    ::close(out);
    ::close(in);
    return st;
  }

  DosFs& fs_;
  Replay replay_;
  bool reformat_;
  bool reliable_;
  int log_ = -1;
  int journal_ = -1;
  int copies_ = -1;
  kovra::ArchiveWriter* diz_;
  kovra::Run* run_ = nullptr;
  std::vector<kovra::DizJob> dizJobs_;
  uint64_t journalEnd_ = 0;
  struct Held {
    DirIndex* dir;
    std::string name;
    std::optional<struct stat> copied;  // what the upload was when it was copied
  };
  std::vector<Held> held_;  // moved, their old names still there
  std::set<ListAppender*> touched_;
  std::map<std::string, std::unique_ptr<DirIndex>> dirs_;
  std::map<std::string, std::unique_ptr<ListAppender>> lists_;
  std::vector<Area> dests_;
  std::unordered_map<std::string, size_t> destByDirectory_;
};

// The area tables, read by Kovra's own configuration reader; a configuration that needs the
// error trap is not one to measure on.
void ReadTables(kovra::Platform& platform, kovra::Run& run) {
  if (!platform.fs.Exists("KOVRA.CFG")) Fail("no KOVRA.CFG in the current directory");
  try {
    kovra::ReadConfiguration(run);
  } catch (const kovra::AbortRun& abort) {
    Fail("KOVRA.CFG cannot be read: " + abort.cause);
  }
  if (run.trap.skippedErrorCount() > 0 || run.sources.empty() || run.dests.empty())
    Fail("KOVRA.CFG does not read cleanly: " + run.trap.lastCause());
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool reformat = true;
  bool reliable = false;
  bool diz = false;
  while (args.size() > 1 && (UpperAscii(args.back()) == "/R-" || args.back() == "--reliable" ||
                             args.back() == "--diz")) {
    if (args.back() == "--reliable") {
      reliable = true;
    } else if (args.back() == "--diz") {
      diz = true;
    } else {
      reformat = false;
    }
    args.pop_back();
  }
  if (args.size() != 1) {
    std::fprintf(stderr,
                 "usage: kovra_floor KOVRA_LOG [/R-] [--reliable] [--diz]  (in the board's "
                 "directory)\n");
    return 2;
  }
  auto console = kovra::MakeRealConsole();
  auto host = kovra::MakeRealFileSystem();
  DosFs fs(*host, kovra::ProcessEnv, [&](const std::string& line) { console->ErrorLine(line); });
  auto clock = kovra::MakeRealClock();
  kovra::SignalStopSource stop;
  auto archives = kovra::MakeRealArchiveWriter(*host, kovra::ProcessEnv);
  kovra::RealViewFactory views(*console);
  auto commands = kovra::MakeRealCommandRunner();
  kovra::Platform platform{fs, *clock, stop, *archives, views, *commands, kovra::ProcessEnv};
  kovra::NullView quiet;
  kovra::Run run(platform, &quiet);
  ReadTables(platform, run);
  if (diz) {
    // Without a private state directory for its redo journals the writer copies every archive.
    if (::mkdir("kovra.state", 0700) != 0 && errno != EEXIST)
      FailErrno("cannot make the state directory kovra.state");
    archives->UseStateDirectory("kovra.state");
  }
  Floor floor(fs, args[0], reformat, reliable, diz ? archives.get() : nullptr);
  floor.Sort(run);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kovra_floor: %s\n", e.what());
    return 1;
  }
}
