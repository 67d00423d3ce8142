#pragma once

// The real archivers and readers that the archive tests judge by. CI installs every package of
// scripts/install-deps.sh, so there a missing tool fails the test; elsewhere it is skipped.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kovra::testing {

inline bool ToolInstalled(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace kovra::testing

#define KOVRA_REQUIRE_TOOL(tool)                                                       \
  do {                                                                                 \
    if (!::kovra::testing::ToolInstalled(tool)) {                                      \
      if (std::getenv("CI") != nullptr) FAIL() << (tool) << " is missing";             \
      GTEST_SKIP() << (tool) << " is not installed (scripts/install-deps.sh adds it)"; \
    }                                                                                  \
  } while (0)
