/*
 * Makes temporary directories that vanish with their object, and picks a base on a second file
 * system.
 */
#include "support/scratchdir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace kovra::testing {

ScratchDir::ScratchDir(const std::string& base) {
  std::string pattern = base + "/kovra-rel-XXXXXX";
  // mkdtemp writes the chosen name over the X's of pattern.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp in " + base);
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // A failed removal is swallowed, since a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string OtherFileSystemBase() {
  struct stat tmp {};
  struct stat shm {};
  if (::stat("/tmp", &tmp) == 0 && ::stat("/dev/shm", &shm) == 0 && tmp.st_dev != shm.st_dev &&
      ::access("/dev/shm", W_OK) == 0)
    return "/dev/shm";
  return "/tmp";
}

}  // namespace kovra::testing
