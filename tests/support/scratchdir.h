#pragma once

#include <string>

namespace kovra::testing {

// A fresh directory below `base`, removed with everything in it when it goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& base = "/tmp");
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A directory for scratch files on another file system than /tmp (tmpfs in /dev/shm), so that
// moves between the two copy; /tmp itself where there is none.
std::string OtherFileSystemBase();

}  // namespace kovra::testing
