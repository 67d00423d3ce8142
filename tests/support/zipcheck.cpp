/*
 * Judges archives on disk by two independent tests, an unzip run and a look at the member names
 * through libzip. ZipProbeOver wraps them in a function that maps a labelled tree path to its host
 * path first.
 */
#include "support/zipcheck.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>

#include "platform/dosfs.h"

extern char** environ;

namespace kovra::testing {

namespace {

bool UnzipTests(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the exit status counts, so both output streams go to /dev/null.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "/usr/bin/unzip", quiet = "-tqq", archive = path;
  char* argv[] = {program.data(), quiet.data(), archive.data(), nullptr};
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  // A signal can interrupt the wait, which is then simply repeated.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool HoldsDiz(const std::string& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return false;
  // Without a flag to ignore case, "file_id.diz" does not match.
  bool found = zip_name_locate(archive, "FILE_ID.DIZ", ZIP_FL_ENC_RAW) >= 0;
  zip_discard(archive);
  return found;
}

}  // namespace

ArchiveState ProbeZip(const std::string& hostPath) {
  return {UnzipTests(hostPath), HoldsDiz(hostPath)};
}

ArchiveProbe ZipProbeOver(std::vector<std::pair<std::string, std::string>> labelledRoots) {
  return
      [roots = std::move(labelledRoots)](const std::string& path) -> std::optional<ArchiveState> {
        std::string upper = UpperAscii(path);
        // The length test comes first, since a shorter path would make the subtraction wrap round.
        if (upper.size() < 4 || upper.substr(upper.size() - 4) != ".ZIP") return std::nullopt;
        // With label "c" and root "/x", "c/UP1/A.ZIP" is probed as "/x/UP1/A.ZIP". Comparing the
        // slash too keeps "c" from matching "cd/".
        for (const auto& [label, root] : roots)
          if (path.compare(0, label.size() + 1, label + "/") == 0)
            return ProbeZip(root + path.substr(label.size()));
        // A .ZIP under none of the labels still counts as an archive, with a default state.
        return ArchiveState{};
      };
}

}  // namespace kovra::testing
