#pragma once

// What the archive tests need from the shell and the disk: a command's status and output, a
// file's bytes, and bytes that compress badly.

#include <stdio.h>
#include <sys/wait.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace kovra::testing {

struct Shelled {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs `command` through the shell. Test paths come from mkdtemp and fixed names, so they never
// hold a quote.
inline Shelled Shell(const std::string& command) {
  Shelled result;
  FILE* pipe = popen(("{ " + command + "; } 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `n` bytes of a fixed pseudo-random sequence: a member that no method shrinks much.
inline std::string Noise(size_t n, uint32_t seed) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out.push_back(static_cast<char>(seed >> 16));
  }
  return out;
}

}  // namespace kovra::testing
