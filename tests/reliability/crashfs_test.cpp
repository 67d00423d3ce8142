// The power-cut model itself: after a cut the tree holds what the sync calls made durable, and
// nothing else; a seeded cut keeps only states a disk could have written.
#include "support/crashfs.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "platform/runerror.h"

namespace kovra {
namespace {

using testing::CrashFileSystem;
using testing::MemoryFileSystem;

using Tree = std::map<std::string, std::string>;

// Tests act through disk and read the result from memory beneath it. disk is built from memory, so
// memory has to be declared first.
struct Disk {
  Disk() {
    memory.AddDirectory("A");
    memory.AddDirectory("B");
    memory.AddFile("A/OLD", "old");
    // Makes the starting tree durable; without this a cut would take A/OLD away too, like a new
    // file whose directory was not synced.
    disk.SettleAll();
  }
  // The handle goes out of scope on return, and that alone makes nothing durable: with sync false
  // the bytes can still be lost to a cut.
  void Write(const std::string& path, const std::string& bytes, bool sync,
             WriteMode mode = WriteMode::Append) {
    auto out = disk.OpenWrite(path, mode);
    out->Write(bytes);
    if (sync) out->Sync();
  }
  MemoryFileSystem memory;
  CrashFileSystem disk{memory};
};

struct Case {
  const char* what;
  std::function<void(Disk&)> act;
  Tree after;  // the regular files after the cut
};

TEST(CrashFileSystemTest, ACutKeepsWhatWasSyncedAndNothingElse) {
  const Tree start = {{"A/OLD", "old"}};
  const std::vector<Case> cases = {
      {"an append never synced", [](Disk& d) { d.Write("A/OLD", "+more", false); }, start},
      {"an append synced",
       [](Disk& d) { d.Write("A/OLD", "+more", true); },
       {{"A/OLD", "old+more"}}},
      {"a file emptied, not synced",
       [](Disk& d) { d.disk.OpenWrite("A/OLD", WriteMode::Truncate); }, start},
      {"a cut back, not synced",
       [](Disk& d) { d.disk.OpenWrite("A/OLD", WriteMode::Existing)->Truncate(1); }, start},
      {"a new file synced, its directory not", [](Disk& d) { d.Write("A/NEW", "new", true); },
       start},
      {"a new file's directory synced, its bytes not",
       [](Disk& d) {
         // The directory's sync saves the name, the file's own sync its contents. With just the
         // name saved, the file comes back empty.
         d.Write("A/NEW", "new", false);
         d.disk.SyncDirectory("A");
       },
       {{"A/OLD", "old"}, {"A/NEW", ""}}},
      {"a new file and its directory synced",
       [](Disk& d) {
         d.Write("A/NEW", "new", true);
         d.disk.SyncDirectory("A");
       },
       {{"A/OLD", "old"}, {"A/NEW", "new"}}},
      {"both at once",
       [](Disk& d) {
         d.Write("A/NEW", "new", false);
         d.disk.SyncTogether({"A/NEW"}, {"A"});
       },
       {{"A/OLD", "old"}, {"A/NEW", "new"}}},
      {"a rename never synced", [](Disk& d) { d.disk.Rename("A/OLD", "A/MOVED", false); }, start},
      {"a rename synced",
       [](Disk& d) {
         d.disk.Rename("A/OLD", "A/MOVED", false);
         d.disk.SyncDirectory("A");
       },
       {{"A/MOVED", "old"}}},
      {"a rename to another directory, only the new one synced",
       [](Disk& d) {
         // A move between directories changes both: B gains a name and A loses one, each made
         // durable by its own directory's sync. With B alone synced the file comes back under both
         // names.
         d.disk.Rename("A/OLD", "B/OLD", false);
         d.disk.SyncDirectory("B");
       },
       {{"A/OLD", "old"}, {"B/OLD", "old"}}},
      {"a rename to another directory, only the old one synced",
       [](Disk& d) {
         // The half that loses data: A has durably dropped the name and B has not durably gained
         // it, so the file is gone.
         d.disk.Rename("A/OLD", "B/OLD", false);
         d.disk.SyncDirectory("A");
       },
       {}},
      {"a removal never synced", [](Disk& d) { d.disk.Remove("A/OLD"); }, start},
      {"a removal synced",
       [](Disk& d) {
         d.disk.Remove("A/OLD");
         d.disk.SyncDirectory("A");
       },
       {}},
      {"a removed file's last bytes, synced before it went",
       [](Disk& d) {
         d.Write("A/OLD", "+more", true);
         d.disk.Remove("A/OLD");
       },
       {{"A/OLD", "old+more"}}},
      {"a link synced",
       [](Disk& d) {
         d.disk.Link("A/OLD", "B/LINK");
         d.disk.SyncDirectory("B");
       },
       {{"A/OLD", "old"}, {"B/LINK", "old"}}},
      {"a new directory whose parent was never synced",
       [](Disk& d) {
         // The name SUB is an entry of A, so syncing SUB itself does not save it, and the synced
         // file inside goes with it.
         d.disk.MakeDirectory("A/SUB", 0700);
         d.Write("A/SUB/F", "f", true);
         d.disk.SyncDirectory("A/SUB");
       },
       start},
      {"a new directory with its parent synced",
       [](Disk& d) {
         d.disk.MakeDirectory("A/SUB", 0700);
         d.Write("A/SUB/F", "f", true);
         d.disk.SyncDirectory("A/SUB");
         d.disk.SyncDirectory("A");
       },
       {{"A/OLD", "old"}, {"A/SUB/F", "f"}}},
      {"syncs after the power went",
       [](Disk& d) {
         // Nothing here catches an exception, so the calls after this must return normally, yet
         // their syncs must make nothing durable.
         d.disk.PowerOff();
         d.Write("A/NEW", "new", true);
         d.disk.SyncDirectory("A");
       },
       start},
  };
  for (const Case& c : cases) {
    Disk d;
    c.act(d);
    d.disk.Restart();
    EXPECT_EQ(d.memory.Snapshot(), c.after) << c.what;
  }
}

TEST(CrashFileSystemTest, ALinkKeepsItsInodeAcrossTheCut) {
  Disk d;
  // Equal bytes would not tell a link from a copy, so the inode and the link count are compared;
  // the 2 links are A/OLD and B/LINK.
  uint64_t inode = d.memory.Stat("A/OLD").inode;
  d.disk.Link("A/OLD", "B/LINK");
  d.disk.SyncDirectory("B");
  d.disk.Restart();
  EXPECT_EQ(d.memory.Stat("B/LINK").inode, inode);
  EXPECT_EQ(d.memory.Stat("B/LINK").links, 2u);
  // What the model holds after a restart is durable: a second cut changes nothing.
  d.disk.Restart();
  EXPECT_EQ(d.memory.Snapshot(), (Tree{{"A/OLD", "old"}, {"B/LINK", "old"}}));
}

TEST(CrashFileSystemTest, ASeededCutKeepsWholeWritesSectorsZerosOrNothing) {
  const std::string more(1000, 'x');  // from byte 3 to byte 1003: one sector boundary, at 512
  std::set<std::string> seen;
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    Disk d;
    d.Write("A/OLD", more, false);
    d.disk.Restart(seed);
    const std::string got = d.memory.Bytes("A/OLD");
    const std::string all = "old" + more;
    // Stopping at the boundary leaves 512 bytes, "old" and 509 of the x's. The zeros case has all
    // 1003 bytes: the length grew but the data did not arrive. Other contents, such as the first
    // 700 bytes, leave kind null.
    const char* kind = got == "old"                          ? "nothing"
                       : got == all                          ? "all"
                       : got == all.substr(0, 512)           ? "first sector"
                       : got == "old" + std::string(1000, 0) ? "zeros"
                                                             : nullptr;
    ASSERT_NE(kind, nullptr) << "seed " << seed << ": " << got.size() << " bytes";
    seen.insert(kind);
  }
  // All four outcomes have to turn up within the 200 seeds, so a model that kept everything or
  // nothing fails here.
  EXPECT_EQ(seen, (std::set<std::string>{"all", "nothing", "first sector", "zeros"}));
}

// Unlike a sync of just one of the two directories, a seeded cut must not split the rename: the
// file under both names, or under neither, would put an unexpected tree in the set.
TEST(CrashFileSystemTest, ASeededCutKeepsARenameWholeOrNotAtAll) {
  std::set<Tree> seen;
  for (uint64_t seed = 1; seed <= 50; ++seed) {
    Disk d;
    d.disk.Rename("A/OLD", "B/OLD", false);
    d.disk.Restart(seed);
    seen.insert(d.memory.Snapshot());
  }
  EXPECT_EQ(seen, (std::set<Tree>{{{"A/OLD", "old"}}, {{"B/OLD", "old"}}}));
}

// A write that fails on a disk that tears them keeps its first half, and so may a cut.
TEST(CrashFileSystemTest, ATornWriteIsWhatACutMayKeep) {
  Disk d;
  d.memory.tearWrites = true;
  d.memory.hook = [](const std::string& op, const std::string& path) {
    if (op == "write") throw RunError("cannot write", path, "No space left on device");
  };
  auto out = d.disk.OpenWrite("A/OLD", WriteMode::Append);
  EXPECT_THROW(out->Write("+more"), RunError);
  d.memory.hook = nullptr;
  // Half of the 5 bytes of "+more", rounded down, is 2, so "+m" lands after "old".
  EXPECT_EQ(d.memory.Bytes("A/OLD"), "old+m");
  // The handle stays usable after the failed write, and its sync makes the torn half durable, so
  // even an unseeded cut keeps it.
  out->Sync();
  d.disk.Restart();
  EXPECT_EQ(d.memory.Bytes("A/OLD"), "old+m");
}

}  // namespace
}  // namespace kovra
