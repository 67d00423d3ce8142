/*
 * Checks and prepares the places a run works in: the current directory, the lists and the areas
 * KOVRA.CFG names. The lock and the write check come before the run has its areas, so each reads
 * the configuration into a scratch run of its own. The later steps use the area tables of the real
 * run and need them filled. Refusals are kept as text in each area and must be set before the
 * leftovers are removed, because a refused directory is not cleaned. DOS names are resolved to
 * host paths first, so that two names of one place count once.
 */
#include "run/board.h"

#include <algorithm>
#include <set>

#include "platform/posix.h"
#include "run/config.h"
#include "run/listformat.h"
#include "run/recovery.h"
#include "run/report.h"

namespace kovra {

namespace {

// Keeps the final backslash: "C:\LISTS\A.LST" gives "C:\LISTS\". A bare name gives "", which
// stands for the current directory.
std::string DirectoryOf(const std::string& dosPath) {
  size_t slash = dosPath.rfind('\\');
  return slash == std::string::npos ? "" : dosPath.substr(0, slash + 1);
}

// The configuration read without the log and without a word: the run reads it again, with the
// trap and its messages, once it has the board.
struct QuietConfiguration {
  explicit QuietConfiguration(Run& run) : scratch(run.platform, &quiet) {
    try {
      // An abort keeps the areas read up to then, and the caller works with those.
      ReadConfiguration(scratch);
    } catch (const AbortRun&) {
    }
  }
  // Declared before scratch, so that it is built first and destroyed last: scratch is given its
  // address.
  NullView quiet;
  Run scratch;
};

// The list directories of the configuration.
std::vector<std::string> ListDirectories(Run& run) {
  QuietConfiguration config(run);
  const Run& scratch = config.scratch;
  // The empty name is the current directory. Doubles may stay in the list, since LockBoard drops
  // them.
  std::vector<std::string> dirs{""};
  for (const SourceArea& a : scratch.sources) dirs.push_back(a.listDirectory);
  for (const DestArea& a : scratch.dests) dirs.push_back(DirectoryOf(a.listFile));
  return dirs;
}

}  // namespace

// Stops at the first place that fails, so the order of the places decides which one the sysop is
// told about.
std::string UnwritablePlace(Run& run) {
  QuietConfiguration config(run);
  const Run& scratch = config.scratch;
  DosFs& fs = run.platform.fs;
  FileSystem& host = fs.host();
  // In the order the run needs them: the log, then each area's list directory and directory.
  std::vector<std::pair<std::string, std::string>> places;  // DOS name, what it is
  places.emplace_back("kovra.log", "the log kovra.log");
  places.emplace_back("", "the board's directory");
  // The directory goes in before its list, so a directory closed to this user is named rather than
  // the list in it.
  auto listAndDirectory = [&](const std::string& list) {
    std::string dir = DirectoryOf(list);
    places.emplace_back(dir, "the directory " + (dir.empty() ? "." : dir) + " of the list " + list);
    places.emplace_back(list, "the list " + list);
  };
  for (const SourceArea& a : scratch.sources) {
    listAndDirectory(a.listFile);
    places.emplace_back(a.directory, "the upload directory " + a.directory);
  }
  for (const DestArea& d : scratch.dests) {
    listAndDirectory(d.listFile);
    places.emplace_back(d.directory, "the file area directory " + d.directory);
  }
  // Holds host paths, so a place reached by several names is checked once, under its first
  // description. A list without a directory part adds "" again, and that is already known as the
  // board's directory.
  std::set<std::string> seen;
  bool toldOwner = false;
  for (const auto& [dos, what] : places) {
    std::string path;
    try {
      path = fs.Resolve(dos);
    } catch (const RunError&) {
      continue;  // an area that cannot be reached is refused with its own line later
    }
    if (!seen.insert(path).second) continue;
    if (!host.MayWrite(path))
      return "cannot sort this board: this user may not write " + what + " (" +
             (path.empty() ? host.CurrentDirectory() : path) + ")";
    FileStat st;
    // The place has passed the write check by now; a failing Stat only skips the question of the
    // owner.
    try {
      st = host.Stat(path);
    } catch (const RunError&) {
      continue;
    }
    // The test leans on the wording set in listAndDirectory: only a list's own text begins with
    // "the list ", while its directory's begins with "the directory ". Change both together.
    if (!toldOwner && what.rfind("the list ", 0) == 0 && st.kind == FileKind::Regular &&
        st.uid != host.UserId()) {
      toldOwner = true;
      run.View().Warning(dos + " (" + path + ") belongs to user " + std::to_string(st.uid) +
                         ", not to the user of this run (" + std::to_string(host.UserId()) +
                         "); runs as different users may leave files that the next cannot write");
    }
  }
  return "";
}

bool LockBoard(Run& run) {
  DosFs& fs = run.platform.fs;
  FileSystem& host = fs.host();
  // Device and inode tell directories apart, not paths: the current directory may also be named in
  // full as a list directory, and must be locked only once.
  std::set<std::pair<uint64_t, uint64_t>> locked;
  for (const std::string& dos : ListDirectories(run)) {
    try {
      std::string dir = fs.Resolve(dos);
      FileStat st = host.Stat(dir);
      if (st.kind != FileKind::Directory || !locked.insert({st.device, st.inode}).second) continue;
      std::string holder;
      auto lock = host.TryLockDirectory(dir, holder);
      if (!lock) {
        run.View().Warning("another run of Kovra (" + holder + ") is working on this board; it " +
                           "holds " + (dos.empty() ? std::string("the current directory") : dos) +
                           ". Nothing was touched; try again when it has finished.");
        // Gives up the locks collected before the busy directory was met, so a refused run does
        // not keep part of the board.
        run.boardLocks.clear();
        return false;
      }
      // The run takes over the lock, which would otherwise end with this pass of the loop.
      run.boardLocks.push_back(std::move(lock));
    } catch (const RunError&) {
      // A directory that cannot be found or opened holds nothing to protect.
    }
  }
  return true;
}

// A non-empty refusal is the mark that an area is out of use; its text is also the reason shown.
// Areas are numbered from 1 in the warnings.
void RefuseUnusableDirectories(Run& run) {
  auto check = [&](const std::string& directory, std::string& refusal, const std::string& what) {
    std::optional<std::string> why = run.platform.fs.RefusedDirectory(directory);
    if (!why) return;
    refusal = *why;
    run.View().Warning(what + " is not used: " + refusal);
  };
  for (size_t i = 0; i < run.sources.size(); ++i)
    check(run.sources[i].directory, run.sources[i].refusal, "upload area " + std::to_string(i + 1));
  for (size_t i = 0; i < run.dests.size(); ++i)
    check(run.dests[i].directory, run.dests[i].refusal, "file area " + std::to_string(i + 1));
  // A list is appended to for good: what stands at its name must be a file of its own, or the
  // records would go to a file elsewhere (a second name of it) or hang the run (a FIFO).
  for (size_t i = 0; i < run.dests.size(); ++i) {
    DestArea& d = run.dests[i];
    // An area refused for its directory keeps that reason and gets no second warning.
    if (!d.refusal.empty()) continue;
    std::string why;
    // The step and the trap share `why`: a list found unfit and a check that failed both leave
    // text there, and either refuses the area.
    run.trap.Run(why, [&] {
      std::string host = run.platform.fs.Resolve(d.listFile);
      FileStat st = run.platform.fs.host().Stat(host);
      // A list that does not exist yet is no reason to refuse the area.
      if (st.kind == FileKind::Missing) return;
      if (st.kind != FileKind::Regular)
        why = "its list " + d.listFile + " (" + host + ") is not a regular file";
      else if (st.links > 1)
        why = "its list " + d.listFile + " (" + host + ") has " + std::to_string(st.links) +
              " names, and Kovra writes only to a list that has no other";
    });
    if (why.empty()) continue;
    d.refusal = why;
    run.View().Warning("file area " + std::to_string(i + 1) + " is not used: " + why);
  }
}

bool IsWorkingFile(const Run& run, std::string_view host) {
  std::string_view name = host;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name. For
  // "a/b/X.LST" the slash is at 3 and 4 characters go.
  name.remove_prefix(std::min(name.size(), name.rfind('/') + 1));
  // The name alone only rules paths out; the full path decides, since another directory may hold a
  // file of the same name.
  return run.workingNames.count(UpperAscii(name)) != 0 &&
         run.workingFiles.count(UpperAscii(host)) != 0;
}

void NoteWorkingFiles(Run& run) {
  auto note = [&](const std::string& dos) {
    try {
      // Upper-cased here and in IsWorkingFile alike, so the case of a name makes no difference. A
      // name that fails to resolve enters neither set.
      std::string host = UpperAscii(run.platform.fs.Resolve(dos));
      // The name must be taken before the next line moves `host` away.
      run.workingNames.insert(posix::BaseName(host));
      run.workingFiles.insert(std::move(host));
    } catch (const RunError&) {
    }
  };
  for (const char* name : {"KOVRA.CFG", "kovra.log", "kovra.jsonl", "tmp.dat", "file_id.diz"})
    note(name);
  for (const SourceArea& a : run.sources) {
    note(a.listFile);
    for (std::string_view name : {kTempListName, kBackupListName, kStoppedNewName, kStoppedOldName,
                                  std::string_view("FILES.LST")})
      note(InDirectory(a.listDirectory, name));
  }
  for (const DestArea& a : run.dests) {
    note(a.listFile);
    note(a.keywordFile);
  }
}

void RemoveLeftoverTemporaries(Run& run) {
  std::set<std::string> directories;
  auto add = [&](const std::string& dos) {
    // Each name is a trap step of its own, so one that cannot be resolved does not keep the others
    // from being cleaned.
    run.trap.Run([&] { directories.insert(run.platform.fs.Resolve(dos)); });
  };
  add("");
  for (const SourceArea& a : run.sources) {
    // A refused upload directory is left alone, but the directory of its list is still cleaned.
    if (a.refusal.empty()) add(a.directory);
    add(a.listDirectory);
  }
  for (const DestArea& a : run.dests) {
    if (a.refusal.empty()) add(a.directory);
    add(DirectoryOf(a.listFile));
  }
  FileSystem& host = run.platform.fs.host();
  for (const std::string& dir : directories) {
    if (dir == "/") continue;
    // Descriptions that a killed run had recorded but not yet written go in first.
    run.trap.Run([&] { run.platform.archives.Recover(dir); });
    for (const std::string& name : host.List(dir)) {
      std::string path = dir == "." ? name : JoinPath(dir, name);
      // The name alone is not enough: a directory that happens to bear such a name stays.
      if (!posix::IsTempName(name) || host.Kind(path) != FileKind::Regular) continue;
      // The removal is announced only when it succeeded.
      if (run.trap.Run([&] { host.Remove(path); }))
        run.View().Warning("removed " + path + ", a temporary file of an interrupted run");
    }
  }
}

}  // namespace kovra
