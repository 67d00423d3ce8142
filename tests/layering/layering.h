#pragma once

#include <string>
#include <vector>

namespace kovra::layering {

// What the include graph of a source tree shows. A .cpp and its .h are one module; an include is
// written "folder/name.h" relative to the tree's root.
struct Findings {
  std::vector<std::string> violations;  // a room that includes one above it, or a cycle where
                                        // the folder must have none
  std::vector<std::string> openCycles;  // cycles in folders that still have them
};

// Reads every .h and .cpp below `root`. `acyclicFolders` are the folders in which an include
// cycle between modules is a violation; a cycle in any other folder is listed as open.
Findings CheckLayering(const std::string& root, const std::vector<std::string>& acyclicFolders);

}  // namespace kovra::layering
