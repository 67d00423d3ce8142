#include "layering/layering.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace kovra::layering {

namespace {

namespace fs = std::filesystem;

// The rooms that a room must not include: arrows go down only, from run/ to archive/ and
// platform/, from ui/ to platform/.
const std::map<std::string, std::set<std::string>> kForbidden = {
    {"platform", {"run", "ui", "archive"}},
    {"archive", {"run", "ui"}},
    {"run", {"ui"}},
    {"ui", {"archive"}},
};

// The rooms that a room may include only some files of: ui/ knows the views' interface of run/
// and the rendering of its records as JSON, never the run's state.
const std::map<std::string, std::map<std::string, std::set<std::string>>> kOnlyThrough = {
    {"ui", {{"run", {"run/jsonreport.h", "run/runview.h"}}}},
};

struct Include {
  std::string from;     // the including file, relative to the root
  std::string to;       // the included file, relative to the root, or the system's header
  bool system = false;  // `#include <to>`
};

// The system's headers that call the OS itself (the C++ library's own headers do not count).
bool IsOsHeader(const std::string& header) {
  static const std::set<std::string> kHeaders = {
      "unistd.h", "fcntl.h", "spawn.h", "signal.h",  "dirent.h", "poll.h",    "termios.h",
      "pwd.h",    "grp.h",   "dlfcn.h", "pthread.h", "sched.h",  "syscall.h", "csignal"};
  return kHeaders.count(header) != 0 || header.starts_with("sys/") ||
         header.starts_with("linux/") || header.starts_with("asm/");
}

std::string FolderOf(const std::string& file) {
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? "" : file.substr(0, slash);
}

// "run/scan.cpp" and "run/scan.h" are the module "run/scan".
std::string ModuleOf(const std::string& file) {
  return file.substr(0, file.rfind('.'));
}

// The name in `#include "name"` or `#include <name>` (then `system`), or empty for any other line.
std::string IncludedName(const std::string& line, bool& system) {
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '#') return "";
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line.compare(at, 7, "include") != 0) return "";
  at = line.find_first_not_of(" \t", at + 7);
  if (at == std::string::npos || (line[at] != '"' && line[at] != '<')) return "";
  system = line[at] == '<';
  size_t end = line.find(system ? '>' : '"', at + 1);
  return end == std::string::npos ? "" : line.substr(at + 1, end - at - 1);
}

std::vector<Include> ReadIncludes(const std::string& root) {
  std::vector<Include> includes;
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string extension = entry.path().extension().string();
    if (entry.is_regular_file() && (extension == ".h" || extension == ".cpp"))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& path : files) {
    const std::string from = fs::relative(path, root).generic_string();
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      bool system = false;
      std::string to = IncludedName(line, system);
      if (to.empty()) continue;
      // A name without a folder is looked up beside the file that includes it.
      if (!system && to.find('/') == std::string::npos && !FolderOf(from).empty())
        to = FolderOf(from) + "/" + to;
      includes.push_back({from, to, system});
    }
  }
  return includes;
}

// Why `include` breaks a room's rule, or empty when it keeps them.
std::string RoomViolation(const Include& include) {
  if (include.system) {
    // Only platform/ (and main, which builds the real one) calls the OS.
    const std::string top = include.from.substr(0, include.from.find('/'));
    if (top != "platform" && include.from.find('/') != std::string::npos && IsOsHeader(include.to))
      return "only platform/ calls the OS";
    return "";
  }
  const std::string from = FolderOf(include.from), room = FolderOf(include.to);
  auto forbidden = kForbidden.find(from);
  if (forbidden != kForbidden.end() && forbidden->second.count(room) != 0)
    return from + "/ must not include " + room + "/";
  auto only = kOnlyThrough.find(from);
  if (only == kOnlyThrough.end()) return "";
  auto allowed = only->second.find(room);
  if (allowed == only->second.end() || allowed->second.count(include.to) != 0) return "";
  std::string why = from + "/ knows " + room + "/ only through";
  for (const std::string& file : allowed->second) why += " " + file;
  return why;
}

void CheckRooms(const std::vector<Include>& includes, Findings& findings) {
  for (const Include& include : includes) {
    const std::string why = RoomViolation(include);
    if (!why.empty())
      findings.violations.push_back(include.from + " includes " +
                                    (include.system ? "<" + include.to + ">" : include.to) + ": " +
                                    why);
  }
}

using Graph = std::map<std::string, std::set<std::string>>;

// The strongly connected components of more than one module (Tarjan), each sorted.
std::vector<std::vector<std::string>> Cycles(const Graph& graph) {
  std::map<std::string, int> index, low;
  std::vector<std::string> stack;
  std::set<std::string> onStack;
  std::vector<std::vector<std::string>> cycles;
  int next = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    onStack.insert(v);
    auto out = graph.find(v);
    if (out != graph.end()) {
      for (const std::string& w : out->second) {
        if (index.count(w) == 0) {
          visit(w);
          low[v] = std::min(low[v], low[w]);
        } else if (onStack.count(w) != 0) {
          low[v] = std::min(low[v], index[w]);
        }
      }
    }
    if (low[v] != index[v]) return;
    std::vector<std::string> component;
    std::string w;
    do {
      w = stack.back();
      stack.pop_back();
      onStack.erase(w);
      component.push_back(w);
    } while (w != v);
    if (component.size() > 1) {
      std::sort(component.begin(), component.end());
      cycles.push_back(component);
    }
  };
  for (const auto& [v, _] : graph)
    if (index.count(v) == 0) visit(v);
  std::sort(cycles.begin(), cycles.end());
  return cycles;
}

void CheckCycles(const std::vector<Include>& includes,
                 const std::vector<std::string>& acyclicFolders, Findings& findings) {
  std::map<std::string, Graph> graphs;  // by folder
  for (const Include& include : includes) {
    if (include.system) continue;
    const std::string folder = FolderOf(include.from);
    const std::string from = ModuleOf(include.from), to = ModuleOf(include.to);
    if (FolderOf(include.to) == folder && from != to) graphs[folder][from].insert(to);
  }
  for (const auto& [folder, graph] : graphs) {
    const bool enforced =
        std::find(acyclicFolders.begin(), acyclicFolders.end(), folder) != acyclicFolders.end();
    for (const std::vector<std::string>& cycle : Cycles(graph)) {
      std::string text = "include cycle in " + folder + "/ between";
      for (const std::string& module : cycle) text += " " + module.substr(folder.size() + 1);
      (enforced ? findings.violations : findings.openCycles).push_back(text);
    }
  }
}

}  // namespace

Findings CheckLayering(const std::string& root, const std::vector<std::string>& acyclicFolders) {
  const std::vector<Include> includes = ReadIncludes(root);
  Findings findings;
  CheckRooms(includes, findings);
  CheckCycles(includes, acyclicFolders, findings);
  return findings;
}

}  // namespace kovra::layering
