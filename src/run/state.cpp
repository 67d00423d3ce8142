#include "run/state.h"

#include <unordered_map>

#include "platform/posix.h"
#include "run/report.h"

namespace kovra {

namespace {

// FNV-1a: a short, stable name for a list's journal (the binding inside says whose it is).
std::string HexHash(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = kDigits[h & 15];
  return out;
}

// A file system mounted again (after a power cut, a reboot, a disk moved to another port) may
// come back under another device number: every file Kovra recorded keeps its inode but not its
// device, and Kovra's own temp.kvr would be taken for a stranger's. Each recorded identity
// names the directory its file lay in; where that directory's device is no longer the one
// recorded, the file system was numbered anew, and the identity follows it. Where it is the
// same, nothing changes: a planted file is still told apart by its inode.
void FollowRenumberedDevices(FileSystem& fs, JournalContents& j, const std::string& listHost) {
  std::unordered_map<std::string, uint64_t> devices;  // by directory
  auto follow = [&](FileId& id, const std::string& path) {
    if (id.Empty() || path.empty()) return;
    const std::string dir = posix::DirName(path);
    auto [at, fresh] = devices.try_emplace(dir, 0);
    if (fresh) {
      try {
        FileStat st = fs.Stat(dir);
        if (st.kind == FileKind::Directory) at->second = st.device;
      } catch (const RunError&) {
        // A directory that cannot be asked leaves the identity as recorded.
      }
    }
    if (at->second != 0) id.device = at->second;
  };
  for (FileId* id : {&j.temp, &j.stoppedNew, &j.stoppedOld, &j.backup}) follow(*id, listHost);
  for (Intent& i : j.intents) follow(i.source, i.sourceHost);
  for (ListMark& m : j.marks) follow(m.id, m.listHost);
}

}  // namespace

std::string AbsoluteHost(Run& run, const std::string& host) {
  if (!host.empty() && host[0] == '/') return host;
  std::string cwd = run.platform.fs.host().CurrentDirectory();
  if (host.empty() || host == ".") return cwd;
  return cwd == "/" ? "/" + host : cwd + "/" + host;
}

std::string PrepareState(Run& run, bool create) {
  FileSystem& host = run.platform.fs.host();
  const std::string dir(kStateDirectoryName);
  try {
    FileStat st = host.Stat(dir);
    if (st.kind == FileKind::Missing && create) {
      host.MakeDirectory(dir, 0700);
      host.SyncDirectory(".");
      st = host.Stat(dir);
    }
    if (st.kind != FileKind::Directory && (create || st.kind != FileKind::Missing))
      return "cannot use " + AbsoluteHost(run, dir) +
             " for Kovra's state: it is not a directory; move it away";
    run.stateDirectory = dir;
    run.configurationHost = AbsoluteHost(run, run.platform.fs.Resolve("KOVRA.CFG"));
    for (SourceArea& a : run.sources) {
      // The list's own name may change case when it is made anew: the directory decides.
      std::string list = run.platform.fs.Resolve(a.listFile);
      std::string name = UpperAscii(posix::BaseName(list));
      std::string where = posix::DirName(list);
      a.binding = {run.configurationHost,
                   AbsoluteHost(run, where == "." ? name : JoinPath(where, name))};
      a.journalHost = JoinPath(dir, "area-" + HexHash(a.binding.list) + ".jnl");
    }
  } catch (const RunError& e) {
    return e.what();
  }
  return "";
}

std::optional<JournalContents> ReadAreaState(Run& run, int k) {
  SourceArea& a = run.Source(k);
  if (a.journalHost.empty()) return std::nullopt;
  std::string problem;
  std::optional<JournalContents> j =
      ReadJournal(run.platform.fs.host(), a.journalHost, a.binding, problem);
  if (j) {
    std::string listHost;
    try {
      listHost = run.platform.fs.Resolve(a.listFile);
    } catch (const RunError&) {
      // Kovra's files beside the list keep their recorded identities.
    }
    FollowRenumberedDevices(run.platform.fs.host(), *j, listHost);
  }
  if (!problem.empty() && !a.journalRefused) {
    a.journalRefused = true;
    run.View().Warning(AbsoluteHost(run, a.journalHost) + " is not used for upload area " +
                       std::to_string(k) + ": " + problem);
  }
  return j;
}

JournalContents FreshAreaState(const Run& run, int k,
                               const std::optional<JournalContents>& before) {
  JournalContents state;
  state.binding = run.Source(k).binding;
  if (before) state.backup = before->backup;
  if (before) state.uncertain = before->uncertain;
  return state;
}

void RestAreaState(Run& run, int k) {
  const SourceArea& a = run.Source(k);
  run.trap.Run([&] {
    // The list's renames and removals are on the disk before the journal forgets them.
    run.platform.fs.host().SyncDirectory(posix::DirName(run.platform.fs.Resolve(a.listFile)));
    std::optional<JournalContents> before = ReadAreaState(run, k);
    AreaJournal rest(run.platform.fs.host(), a.journalHost, FreshAreaState(run, k, before));
    rest.Sync();
  });
}

int AreaThatMade(Run& run, const FileStat& st) {
  if (st.kind != FileKind::Regular) return 0;
  for (int k = 1; k <= static_cast<int>(run.sources.size()); ++k) {
    std::optional<JournalContents> j = ReadAreaState(run, k);
    if (j && (j->temp.Is(st) || j->stoppedNew.Is(st) || j->stoppedOld.Is(st) || j->backup.Is(st)))
      return k;
  }
  return 0;
}

}  // namespace kovra
