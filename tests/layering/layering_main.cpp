// The layering check of the suite: prints every include that goes up a room or closes a cycle
// where there must be none, and exits 1 if there is one; the cycles still open in other folders
// are printed too, so that they stay in sight.
//
// usage: kovra_layering SRC_DIR
#include <iostream>

#include "layering/layering.h"

namespace {

// The folders whose modules include each other in no cycle: all of them.
const std::vector<std::string> kAcyclicFolders = {"ui", "run", "archive", "platform"};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kovra_layering SRC_DIR\n";
    return 2;
  }
  const kovra::layering::Findings findings =
      kovra::layering::CheckLayering(argv[1], kAcyclicFolders);
  for (const std::string& line : findings.violations) std::cout << line << "\n";
  for (const std::string& line : findings.openCycles) std::cout << "still open: " << line << "\n";
  return findings.violations.empty() ? 0 : 1;
}
