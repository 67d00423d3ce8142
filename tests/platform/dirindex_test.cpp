// The case-blind index: the name table against a plain model, and the inotify index against
// changes made by other processes in real temporary directories.
#include "platform/dirindex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "platform/filesystem.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::TempDir;

TEST(NameTableTest, ExactSpellingWinsThenTheFirstInByteOrder) {
  NameTable table;
  for (const char* name : {"game.zip", "Game.Zip", "GAME.ZIP", "other"})
    table.Insert(name, FileKind::Regular);
  struct Case {
    const char* name;
    const char* found;
  };
  for (const Case& c : {Case{"game.zip", "game.zip"}, Case{"Game.Zip", "Game.Zip"},
                        Case{"gAME.ZIP", "GAME.ZIP"}, Case{"OTHER", "other"}}) {
    std::optional<NameTable::Hit> hit = table.Find(c.name);
    ASSERT_TRUE(hit) << c.name;
    EXPECT_EQ(hit->spelling, c.found) << c.name;
  }
  EXPECT_FALSE(table.Find("game.zi"));
  EXPECT_FALSE(table.Find("game.zip2"));
  table.Erase("GAME.ZIP");
  EXPECT_EQ(table.Find("GAME.zip")->spelling, "Game.Zip");
}

TEST(NameTableTest, KeepsTheKindUntilTheNameIsAddedAgain) {
  NameTable table;
  table.Insert("LIST", FileKind::Regular);
  EXPECT_EQ(table.Find("list")->kind, FileKind::Regular);
  table.Insert("LIST", std::nullopt);  // replaced by a rename: not known until looked at
  EXPECT_EQ(table.Find("list")->kind, std::nullopt);
  EXPECT_EQ(table.size(), 1u);
}

// Random inserts, erases and marks against a std::map, so that growing, the moves back after an
// erase and the compaction of the spellings all meet names whose hashes collide in the slots, and
// a mark stays with its name through all of them.
TEST(NameTableTest, AgreesWithAPlainModelThroughGrowthErasesAndCompaction) {
  struct Held {
    FileKind kind;
    bool marked;
  };
  NameTable table;
  std::map<std::string, Held> model;
  std::mt19937 rng(7);
  auto nameOf = [](unsigned n) {
    std::string name = "F" + std::to_string(n) + ".ZIP";
    if (n % 3 == 0) name[0] = 'f';
    return name;
  };
  for (int step = 0; step < 60000; ++step) {
    std::string name = nameOf(static_cast<unsigned>(rng() % 5000));
    unsigned roll = rng() % 8;
    if (step == 45000) {
      table.ClearMarks();
      for (auto& [held, what] : model) what.marked = false;
    } else if (roll < 2) {
      table.Mark(name);
      if (auto it = model.find(name); it != model.end()) it->second.marked = true;
    } else if (step < 30000 ? roll != 2 : roll == 2) {
      auto kind = static_cast<FileKind>(1 + rng() % 4);
      table.Insert(name, kind);
      auto [it, fresh] = model.try_emplace(name, Held{kind, false});
      it->second.kind = kind;
    } else {
      table.Erase(name);
      model.erase(name);
    }
  }
  EXPECT_EQ(table.size(), model.size());
  size_t marked = 0;
  for (unsigned n = 0; n < 5000; ++n) {
    std::string name = nameOf(n);
    auto it = model.find(name);
    std::optional<NameTable::Hit> hit = table.Find(name);
    ASSERT_EQ(hit.has_value(), it != model.end()) << name;
    if (hit) {
      EXPECT_EQ(hit->kind, it->second.kind) << name;
      EXPECT_EQ(table.Marked(name), it->second.marked) << name;
      marked += it->second.marked ? 1 : 0;
    } else {
      EXPECT_EQ(table.Marked(name), std::nullopt) << name;
    }
  }
  EXPECT_GT(marked, 0u);  // the marks after the clearing were kept through the erases
}

TEST(BestSpellingTest, ExactThenFirstInByteOrder) {
  std::vector<std::string> names = {"b.zip", "B.ZIP", "B.zip", "a"};
  EXPECT_EQ(BestSpelling(names, "B.zip"), "B.zip");
  EXPECT_EQ(BestSpelling(names, "b.ZIP"), "B.ZIP");
  EXPECT_EQ(BestSpelling(names, "c"), std::nullopt);
}

// Runs `change` in a child process and waits for it: a change that is not the index's own.
void InAnotherProcess(const std::function<bool()>& change) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(change() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the change failed";
}

bool Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  return fd >= 0 && ::close(fd) == 0;
}

class DirectoryIndexTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir.path() + "/" + name; }

  // The spelling found for `name` in `sub` (the temporary directory itself when empty).
  std::optional<std::string> Lookup(const std::string& name, const std::string& sub = "") {
    DirEntry entry;
    std::string where = sub.empty() ? dir.path() : Path(sub);
    DirectoryIndex::Answer answer = index.Find(where, name, entry);
    EXPECT_NE(answer, DirectoryIndex::Answer::NotIndexed) << where << " is not indexed";
    lastKind = entry.kind;
    if (answer != DirectoryIndex::Answer::Found) return std::nullopt;
    return entry.name;
  }

  TempDir dir;
  DirectoryIndex index;
  FileKind lastKind = FileKind::Missing;
};

struct ForeignChange {
  std::string label;
  std::vector<std::string> files;                  // there before the index is built
  std::function<bool(const std::string&)> change;  // made by another process in the directory
  std::map<std::string, std::string> found;        // name looked up -> spelling ("" = missing)
  std::optional<FileKind> kind;                    // of the last name looked up
};

void PrintTo(const ForeignChange& c, std::ostream* os) {
  *os << c.label;
}

class ForeignChangeTest : public DirectoryIndexTest,
                          public ::testing::WithParamInterface<ForeignChange> {};

TEST_P(ForeignChangeTest, IsSeenByTheNextLookupWithoutListingAgain) {
  const ForeignChange& c = GetParam();
  for (const std::string& file : c.files) dir.Write(file, "x");
  EXPECT_EQ(Lookup("NOTHING"), std::nullopt);  // builds the index
  InAnotherProcess([&] { return c.change(dir.path() + "/"); });
  for (const auto& [name, spelling] : c.found)
    EXPECT_EQ(Lookup(name).value_or(""), spelling) << name;
  if (c.kind) {
    EXPECT_EQ(lastKind, *c.kind);
  }
  EXPECT_EQ(index.figures().listings, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ForeignChangeTest,
    ::testing::Values(
        ForeignChange{"CreatedInAnotherCase",
                      {"other.zip"},
                      [](const std::string& d) { return Create(d + "Game.Zip"); },
                      {{"GAME.ZIP", "Game.Zip"}, {"game.zip", "Game.Zip"}},
                      std::nullopt},
        ForeignChange{"Deleted",
                      {"game.zip", "keep.zip"},
                      [](const std::string& d) { return ::unlink((d + "game.zip").c_str()) == 0; },
                      {{"GAME.ZIP", ""}, {"KEEP.ZIP", "keep.zip"}},
                      std::nullopt},
        ForeignChange{"Renamed",
                      {"a.zip"},
                      [](const std::string& d) {
                        return ::rename((d + "a.zip").c_str(), (d + "B.ZIP").c_str()) == 0;
                      },
                      {{"A.ZIP", ""}, {"b.zip", "B.ZIP"}},
                      std::nullopt},
        ForeignChange{"SecondSpellingComesFirstInByteOrder",
                      {"game.zip"},
                      [](const std::string& d) { return Create(d + "GAME.ZIP"); },
                      {{"Game.Zip", "GAME.ZIP"}, {"game.zip", "game.zip"}},
                      std::nullopt},
        ForeignChange{"FileReplacedByALink",
                      {"FILES.LST"},
                      [](const std::string& d) {
                        return ::symlink("/etc/passwd", (d + "evil").c_str()) == 0 &&
                               ::rename((d + "evil").c_str(), (d + "FILES.LST").c_str()) == 0;
                      },
                      {{"files.lst", "FILES.LST"}},
                      FileKind::Link},
        ForeignChange{"DirectoryMade",
                      {},
                      [](const std::string& d) { return ::mkdir((d + "Sub").c_str(), 0755) == 0; },
                      {{"SUB", "Sub"}},
                      FileKind::Directory}));

// A caller that walks every name gets them from the index: the listing that makes it serves the
// lookups after it, and another process's changes since are in the names of the next walk.
TEST_F(DirectoryIndexTest, NamesComeFromTheListingThatTheLookupsUse) {
  dir.Write("a.zip", "x");
  dir.Write("B.ZIP", "x");
  auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  std::optional<std::vector<std::string>> names = index.Names(dir.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(sorted(*names), (std::vector<std::string>{"B.ZIP", "a.zip"}));
  EXPECT_EQ(Lookup("A.ZIP"), "a.zip");
  InAnotherProcess([&] { return Create(Path("new.zip")) && ::unlink(Path("B.ZIP").c_str()) == 0; });
  names = index.Names(dir.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(sorted(*names), (std::vector<std::string>{"a.zip", "new.zip"}));
  EXPECT_EQ(index.figures().listings, 1u);
}

TEST_F(DirectoryIndexTest, KnowsTheKindsOfWhatItListed) {
  dir.Write("file", "x");
  dir.Write("sub/x", "x");
  ASSERT_EQ(::symlink("file", Path("link").c_str()), 0);
  struct Case {
    const char* name;
    FileKind kind;
  };
  for (const Case& c : {Case{"FILE", FileKind::Regular}, Case{"SUB", FileKind::Directory},
                        Case{"LINK", FileKind::Link}}) {
    EXPECT_TRUE(Lookup(c.name)) << c.name;
    EXPECT_EQ(lastKind, c.kind) << c.name;
  }
}

TEST_F(DirectoryIndexTest, ADirectoryPutInPlaceOfAParentIsIndexedAfresh) {
  dir.Write("A/B/old.zip", "x");
  EXPECT_EQ(Lookup("OLD.ZIP", "A/B"), "old.zip");
  InAnotherProcess([&] {
    return ::rename(Path("A").c_str(), Path("A2").c_str()) == 0 &&
           ::mkdir(Path("A").c_str(), 0755) == 0 && ::mkdir(Path("A/B").c_str(), 0755) == 0 &&
           Create(Path("A/B/new.zip"));
  });
  EXPECT_EQ(Lookup("OLD.ZIP", "A/B"), std::nullopt);
  EXPECT_EQ(Lookup("NEW.ZIP", "A/B"), "new.zip");
}

// What a renamed directory drops is itself and what lies below it, not a neighbour whose name
// begins with its own.
TEST_F(DirectoryIndexTest, ARenamedDirectoryLeavesItsNeighboursIndexed) {
  dir.Write("A/B/old.zip", "x");
  dir.Write("A.OLD/o.zip", "x");
  EXPECT_EQ(Lookup("OLD.ZIP", "A/B"), "old.zip");
  EXPECT_EQ(Lookup("O.ZIP", "A.OLD"), "o.zip");
  InAnotherProcess([&] {
    return ::rename(Path("A").c_str(), Path("A2").c_str()) == 0 &&
           ::mkdir(Path("A").c_str(), 0755) == 0 && ::mkdir(Path("A/B").c_str(), 0755) == 0 &&
           Create(Path("A/B/new.zip"));
  });
  EXPECT_EQ(Lookup("NEW.ZIP", "A/B"), "new.zip");
  EXPECT_EQ(Lookup("O.ZIP", "A.OLD"), "o.zip");
  EXPECT_EQ(index.figures().listings, 3u);  // A/B again, A.OLD still from its first listing
}

// A name that stops being a directory drops what was kept below it, whichever way a file takes
// the name: the directory's own removal or rename is what tells.
TEST_F(DirectoryIndexTest, ADirectoryReplacedByAFileDropsItsIndex) {
  struct Case {
    const char* label;
    std::function<bool(const std::string&)> change;
  };
  for (const Case& c : {
           Case{"removed, then a file made",
                [](const std::string& d) {
                  return ::unlink((d + "sub/a.zip").c_str()) == 0 &&
                         ::rmdir((d + "sub").c_str()) == 0 && Create(d + "sub");
                }},
           Case{"renamed away, then a file renamed in",
                [](const std::string& d) {
                  return ::rename((d + "sub").c_str(), (d + "gone").c_str()) == 0 &&
                         Create(d + "file") &&
                         ::rename((d + "file").c_str(), (d + "sub").c_str()) == 0;
                }},
       }) {
    TempDir fresh;
    DirectoryIndex own;
    fresh.Write("sub/a.zip", "x");
    DirEntry entry;
    ASSERT_EQ(own.Find(fresh.path() + "/sub", "A.ZIP", entry), DirectoryIndex::Answer::Found);
    InAnotherProcess([&] { return c.change(fresh.path() + "/"); });
    EXPECT_EQ(own.Find(fresh.path() + "/sub", "A.ZIP", entry), DirectoryIndex::Answer::NotIndexed)
        << c.label;
    EXPECT_EQ(own.Find(fresh.path(), "SUB", entry), DirectoryIndex::Answer::Found) << c.label;
    EXPECT_EQ(entry.kind, FileKind::Regular) << c.label;
  }
}

TEST_F(DirectoryIndexTest, ALostEventRebuildsTheIndex) {
  size_t queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued == 0 || queued > 100000) GTEST_SKIP() << "inotify queue of " << queued << " events";
  dir.Write("old.zip", "x");
  dir.Write("many/keep", "x");
  EXPECT_EQ(Lookup("OLD.ZIP"), "old.zip");
  EXPECT_EQ(Lookup("KEEP", "many"), "keep");
  // More events than the queue holds: the last ones, the delete and the create, are lost.
  for (size_t i = 0; i <= queued; ++i) ASSERT_TRUE(Create(Path("many/" + std::to_string(i))));
  ASSERT_EQ(::unlink(Path("old.zip").c_str()), 0);
  ASSERT_TRUE(Create(Path("New.Zip")));
  EXPECT_EQ(Lookup("OLD.ZIP"), std::nullopt);
  EXPECT_EQ(Lookup("NEW.ZIP"), "New.Zip");
  EXPECT_EQ(Lookup(std::to_string(queued), "many"), std::to_string(queued));
  EXPECT_EQ(index.figures().listings, 4u);
}

TEST_F(DirectoryIndexTest, WithoutAWatchLeftTheDirectoryIsNotIndexed) {
  dir.Write("sub/a", "x");
  // Enough watches for the parents of "sub", none for "sub" itself.
  size_t parents = static_cast<size_t>(std::count(dir.path().begin(), dir.path().end(), '/'));
  DirectoryIndex limited(parents + 1);
  DirEntry entry;
  EXPECT_EQ(limited.Find(dir.path(), "NONE", entry), DirectoryIndex::Answer::Missing);
  EXPECT_EQ(limited.Find(Path("sub"), "A", entry), DirectoryIndex::Answer::NotIndexed);
}

// The index lists, and watches, the directory its opener hands it, whatever the path names: the
// real file system passes the descriptor that its operations on that path use too.
TEST_F(DirectoryIndexTest, ListsAndWatchesTheDirectoryItsOpenerGives) {
  dir.Write("asked/A", "x");
  dir.Write("given/B", "x");
  // The kinds, too, come from where the real file system's operations go.
  DirectoryIndex opened(
      4096,
      [&](const std::string&) {
        return ::open(Path("given").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      },
      [&](const std::string& path) {
        struct stat st {};
        std::string there = Path("given/") + path.substr(path.rfind('/') + 1);
        return ::lstat(there.c_str(), &st) == 0 ? FileKindOfMode(st.st_mode) : FileKind::Missing;
      });
  DirEntry entry;
  EXPECT_EQ(opened.Find(Path("asked"), "A", entry), DirectoryIndex::Answer::Missing);
  EXPECT_EQ(opened.Find(Path("asked"), "b", entry), DirectoryIndex::Answer::Found);
  EXPECT_EQ(entry.name, "B");
  dir.Write("given/C", "x");
  EXPECT_EQ(opened.Find(Path("asked"), "C", entry), DirectoryIndex::Answer::Found);
  EXPECT_EQ(entry.kind, FileKind::Regular);
  dir.Write("asked/D", "x");
  EXPECT_EQ(opened.Find(Path("asked"), "D", entry), DirectoryIndex::Answer::Missing);
}

TEST(RealFileSystemIndexTest, OwnChangesAreSeenAtOnce) {
  TempDir dir;
  std::string up = dir.path() + "/Up";
  dir.Write("Up/old.lst", "x");
  auto fs = MakeRealFileSystem();
  auto spelling = [&](const std::string& name) {
    std::optional<DirEntry> entry = fs->FindCaseBlind(up, name, Freshness::Now);
    return entry ? entry->name : "";
  };
  EXPECT_EQ(spelling("OLD.LST"), "old.lst");
  fs->OpenWrite(up + "/New.Lst", WriteMode::CreateNew);
  EXPECT_EQ(spelling("NEW.LST"), "New.Lst");
  fs->Rename(up + "/old.lst", up + "/Moved.Lst", false);
  EXPECT_EQ(spelling("OLD.LST"), "");
  EXPECT_EQ(spelling("MOVED.LST"), "Moved.Lst");
  ASSERT_TRUE(fs->Link(up + "/Moved.Lst", up + "/second"));
  EXPECT_EQ(spelling("SECOND"), "second");
  fs->Remove(up + "/New.Lst");
  EXPECT_EQ(spelling("new.lst"), "");
  EXPECT_EQ(fs->FindCaseBlind(up, "second", Freshness::Now)->kind, FileKind::Regular);
}

}  // namespace
}  // namespace kovra
