#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kovra {

// The regular files of one device that some process has open for writing, or mapped shared,
// as /proc showed them during one pass over every process.
struct OpenWriters {
  // Every process (and every thread with a descriptor table of its own) could be inspected, and
  // /proc shows every process there is (the first PID namespace). When not, the answer holds for
  // nothing.
  bool complete = false;
  std::vector<long> refused;                      // the processes that could not be inspected
  std::set<std::pair<uint64_t, uint64_t>> files;  // device and inode of a descriptor for writing
  std::set<uint64_t> mappedInodes;  // of shared mappings, whatever their device says in maps

  bool MayBeWritten(uint64_t device, uint64_t inode) const {
    return files.count({device, inode}) != 0 || mappedInodes.count(inode) != 0;
  }
};

// One pass over /proc: each process's descriptors (fd, fdinfo), those of its threads that do not
// share its table, and its shared mappings (maps). It stops at the first process it cannot
// inspect, unless `whole` (then `refused` names them all).
OpenWriters FindOpenWriters(uint64_t device, bool whole = false);

}  // namespace kovra
