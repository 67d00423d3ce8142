#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/boardcheck.h"

namespace kovra::testing {

// A ZIP archive as a sysop would check it: `unzip -t` passes over every member, and the archive
// holds a member FILE_ID.DIZ (so spelt).
ArchiveState ProbeZip(const std::string& hostPath);

// Probes every file whose name ends in .ZIP (any case) on the disk behind a tree read with these
// labelled roots; other files are no archives.
ArchiveProbe ZipProbeOver(std::vector<std::pair<std::string, std::string>> labelledRoots);

}  // namespace kovra::testing
