/*
 * Draws a test board from a seed and records, as it writes, where a correct run should leave each
 * upload. BoardWriter first lays out directories, configuration and key files, then adds entries
 * one by one, alternating between the two upload areas. For each entry a draw picks its road,
 * Description makes a text that fits that road, and WriteUpload appends the list records and
 * builds the archive. Expect and the counters in board_ keep the expected outcome in step, and the
 * collected text goes to expected.txt at the end. All draws come from one generator, so adding or
 * reordering a draw changes the rest of the board.
 */
#include "support/zipboard.h"

#include <zip.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/rng.h"

namespace kovra::testing {

namespace {

struct AreaSpec {
  const char* drive;  // "C" or "D"
  const char* directory;
  const char* list;
  const char* keyFile;
  std::array<const char*, 4> keywords;
};

// Upload areas have no key file, and their keyword pointers are null. AddArea returns before it
// would read them.
const AreaSpec kUploads[] = {{"C", "UP1", "FILES.LST", "", {}}, {"C", "UP2", "FILES.LST", "", {}}};

// The last area shares UP1: its uploads are retained, those of UP2 move into UP1.
const AreaSpec kAreas[] = {
    {"C", "AREA01", "FILES.LST", "AREA01.KEY", {"ARCADE", "SHOOTER", "PINBALL", "JOYSTICK"}},
    {"C", "AREA02", "FILES.LST", "AREA02.KEY", {"MODEM", "TERMINAL", "ZMODEM", "BAUD"}},
    {"C", "AREA03", "FILES.LST", "AREA03.KEY", {"SPREADSHEET", "LEDGER", "INVOICE", "PAYROLL"}},
    {"C", "AREA04", "FILES.LST", "AREA04.KEY", {"FRACTAL", "PALETTE", "BITMAP", "SPRITE"}},
    {"C", "AREA05", "FILES.LST", "AREA05.KEY", {"MIDI", "TRACKER", "SYNTH", "CHORD"}},
    {"C", "AREA06", "FILES.LST", "AREA06.KEY", {"COMPILER", "ASSEMBLER", "DEBUGGER", "LINKER"}},
    {"C", "AREA07", "FILES.LST", "AREA07.KEY", {"VIRUS", "SCANNER", "ANTIDOTE", "QUARANTINE"}},
    {"C", "AREA08", "FILES.LST", "AREA08.KEY", {"CHESS", "CHECKERS", "BACKGAMMON", "SOLITAIRE"}},
    {"D", "AREA09", "FILES.LST", "AREA09.KEY", {"ASTRONOMY", "PLANET", "TELESCOPE", "COMET"}},
    {"D", "AREA10", "FILES.LST", "AREA10.KEY", {"RECIPE", "KITCHEN", "BAKING", "COOKBOOK"}},
    {"C", "UP1", "LOCAL.LST", "LOCAL.KEY", {"SYSOP", "DOOR", "BULLETIN", "NODELIST"}},
};
constexpr size_t kAreaCount = sizeof kAreas / sizeof kAreas[0];
// Counts on the area that shares UP1 being the last in kAreas. A new area with its own directory
// goes before it.
constexpr size_t kSeparateAreas = kAreaCount - 1;  // areas with a directory of their own

// Words no area has among its keywords.
const char* const kFillers[] = {"a",       "the",     "with",   "for",     "and",   "of",
                                "new",     "great",   "small",  "fast",    "handy", "version",
                                "program", "utility", "latest", "useful",  "plus",  "collection",
                                "nice",    "little",  "many",   "options", "easy",  "complete"};
const char* const kPeople[] = {"Jane Miller", "Tom Baker", "Ann Lee", "Bob Stone", "Eve Marsh"};

template <class T, size_t N>
const T& Pick(Rng& rng, const T (&items)[N]) {
  return items[rng.Below(N)];
}

std::string TreeDir(const AreaSpec& a) {
  // One side must be a std::string, since comparing two const char pointers would compare
  // addresses and not letters.
  return std::string(a.drive == std::string("C") ? "c/" : "d/") + a.directory;
}

std::string DosDir(const AreaSpec& a) {
  return std::string(a.drive) + ":\\" + a.directory + "\\";
}

// Pads or cuts to 76 characters, which with CR and LF makes a record of 78 bytes.
std::string Record(std::string line) {
  line.resize(76, ' ');
  return line + "\r\n";
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  // Append mode lets each entry add its records to a list that is already there. It also means
  // that files left from an earlier board would be continued, not replaced.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Fills lines greedily, counting one blank between words. A word longer than the width gets a line
// of its own uncut, and no words give no lines.
std::vector<std::string> Wrap(const std::vector<std::string>& words, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string MixedCase(Rng& rng, const std::string& upper) {
  std::string word = upper;
  // Starting at word.size() skips the loop and leaves the word in capitals; starting at 1 keeps
  // only the first letter. The arithmetic holds for the letters A to Z alone, so a keyword with a
  // digit would be garbled.
  size_t from = rng.Chance(50) ? word.size() : 1;  // as written, or capitalised
  for (size_t i = from; i < word.size(); ++i) word[i] = static_cast<char>(word[i] - 'A' + 'a');
  return word;
}

// One to three lines of at most 41 characters: `hits` keywords of `area` among filler words.
std::vector<std::string> Description(Rng& rng, const AreaSpec* area, size_t hits) {
  std::vector<std::string> words;
  // The set makes the keywords distinct. `hits` must not exceed the four an area has, or the loop
  // below would never end; callers ask for three at most.
  std::set<size_t> chosen;
  while (area != nullptr && chosen.size() < hits) chosen.insert(rng.Below(area->keywords.size()));
  for (size_t k : chosen) words.push_back(MixedCase(rng, area->keywords[k]));
  std::vector<std::pair<std::string, size_t>> fillers;  // word and where it goes
  for (size_t n = 2 + rng.Below(14); n > 0; --n) {
    std::string word = Pick(rng, kFillers);
    if (rng.Chance(10)) word += ',';
    fillers.emplace_back(word, rng.Below(1000));
  }
  // Fillers go until the text fits in three lines, so that no keyword is ever cut off.
  for (;;) {
    std::vector<std::string> all = words;
    // The stored number, reduced by the current length plus one, gives a place from the front to
    // the very end. With two words present, 500 % 3 = 2 puts the filler last.
    for (const auto& [word, at] : fillers)
      all.insert(all.begin() + static_cast<long>(at % (all.size() + 1)), word);
    // Column 34 plus 41 characters ends at column 75, inside the 76 that Record keeps.
    std::vector<std::string> lines = Wrap(all, 41);
    if (lines.size() <= 3) return lines;
    // There is still a filler to drop here: three keywords of at most 11 letters take 35
    // characters with their blanks and fit on one line. For the same reason the result is never
    // empty, which callers rely on when they read description[0].
    fillers.pop_back();
  }
}

std::string MemberText(Rng& rng, const std::vector<std::string>& description) {
  std::string text;
  for (const std::string& line : description) text += line + "\r\n";
  // The description comes first, then filler words until the text reaches a drawn size of at least
  // 1024 bytes.
  size_t size = 1024 + rng.Below(2048);
  while (text.size() < size)
    text += std::string(Pick(rng, kFillers)) + (rng.Chance(10) ? "\r\n" : " ");
  return text;
}

}  // namespace

void WriteZip(const std::string& path, const std::map<std::string, std::string>& members) {
  int error = 0;
  // ZIP_EXCL makes an existing file an error, so two archives cannot silently share a path.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (archive == nullptr) throw std::runtime_error("cannot create " + path);
  for (const auto& [name, data] : members) {
    // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // `members` must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, 0) < 0) {
      // A successful zip_file_add takes over the source, so it is freed here only when the add
      // failed.
      if (source != nullptr) zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("cannot add " + name + " to " + path);
    }
  }
  if (zip_close(archive) != 0) {
    // A failed zip_close leaves the archive open, and zip_discard releases it.
    zip_discard(archive);
    throw std::runtime_error("cannot write " + path);
  }
}

namespace {

class BoardWriter {
 public:
  BoardWriter(std::string rootC, std::string rootD, const ZipBoardOptions& o)
      : rootC_(std::move(rootC)), rootD_(std::move(rootD)), rng_(o.seed) {}

  ZipBoard Write(int entries) {
    // Must come before the entries, which write into the directories made here.
    WriteAreas();
    for (int i = 0; i < entries; ++i) WriteEntry(i);
    WriteBytes(Host("c/expected.txt"), expected_);
    board_.entries = entries;
    return board_;
  }

 private:
  std::filesystem::path Host(const std::string& treePath) const {
    // The first letter picks the root and is then dropped: "d/AREA09" becomes rootD_ + "/AREA09".
    return (treePath[0] == 'c' ? rootC_ : rootD_) + treePath.substr(1);
  }

  void AddArea(const AreaSpec& a, bool upload, std::string& config) {
    std::string dir = TreeDir(a);
    std::filesystem::create_directories(Host(dir));
    board_.layout.areas.push_back({dir, dir + "/" + a.list});
    // An upload area takes two lines, both marked with #, such as "#C:\UP1\" and
    // "#C:\UP1\FILES.LST". A file area takes three unmarked ones, the third naming its key file.
    config += (upload ? "#" : "") + DosDir(a) + "\r\n";
    config += (upload ? "#" : "") + DosDir(a) + a.list + "\r\n";
    if (upload) return;
    config += std::string("C:\\KEYS\\") + a.keyFile + "\r\n";
    std::string keys;
    for (const char* k : a.keywords) keys += std::string(k) + "\r\n";
    WriteBytes(Host(std::string("c/KEYS/") + a.keyFile), keys);
  }

  void WriteAreas() {
    std::filesystem::create_directories(Host("c/KEYS"));
    std::string config;
    for (const AreaSpec& a : kUploads) AddArea(a, true, config);
    for (const AreaSpec& a : kAreas) AddArea(a, false, config);
    WriteBytes(Host("c/KOVRA.CFG"), config);
    board_.layout.runFiles.insert("c/kovra.log");
  }

  // The entry's records, and the archive unless the file is to be missing.
  void WriteUpload(const std::string& tree, const std::string& listTree, const std::string& name,
                   const std::vector<std::string>& description, bool withFile,
                   std::map<std::string, std::string> extra) {
    // Stays 0 for a missing file, and the list record then shows that size.
    uintmax_t size = 0;
    if (withFile) {
      // The name without its four-character extension names the member: ABC00012.ZIP holds
      // ABC00012.TXT.
      extra[name.substr(0, name.size() - 4) + ".TXT"] = MemberText(rng_, description);
      WriteZip(Host(tree).string(), extra);
      size = std::filesystem::file_size(Host(tree));
    }
    int month = 1 + static_cast<int>(rng_.Below(12));
    // Stopping at 28 keeps the date valid in every month.
    int day = 1 + static_cast<int>(rng_.Below(28));
    char head[64];
    // The fields take 13 + 7 + 2 + 8 + 4 = 34 columns, so the description starts in column 35, in
    // line with the continuation records below.
    std::snprintf(head, sizeof head, "%-13s%7ju  %02d-%02d-26    ", name.c_str(), size, month, day);
    std::string records = Record(head + description[0]);
    for (size_t n = 1; n < description.size(); ++n)
      records += Record(std::string(34, ' ') + description[n]);
    if (rng_.Chance(25))
      records += Record(std::string(34, ' ') + "Uploaded By: " + Pick(rng_, kPeople));
    WriteBytes(Host(listTree), records);
  }

  void Expect(const std::string& name, const std::string& treeDir, const std::string& dosDir) {
    std::string upperDir = treeDir;
    upperDir[0] = static_cast<char>(upperDir[0] - 'a' + 'A');
    // Tree paths carry a small drive letter, but homes is keyed to the capital one: "c/UP1" is
    // stored as "C/UP1". A name may be expected in more than one directory.
    board_.homes[name].insert(upperDir);
    expected_ += dosDir + name + "\n";
  }

  void WriteEntry(int i) {
    const AreaSpec& up = kUploads[static_cast<size_t>(i) % 2];
    std::string stem;
    for (int c = 0; c < 3; ++c) stem += static_cast<char>('A' + rng_.Below(26));
    char digits[16];
    // Three letters and five digits fill the eight characters of a DOS name. The entry number
    // keeps names distinct up to 99999, whatever letters are drawn.
    std::snprintf(digits, sizeof digits, "%05d", i);
    const std::string name = stem + digits + ".ZIP";
    const std::string upload = TreeDir(up) + "/" + name;
    const std::string list = TreeDir(up) + "/" + up.list;
    // Of 100 values, 8 give no keyword, 6 no file, 5 a file already there, and the other 81 a
    // plain win.
    size_t road = rng_.Below(100);
    if (road < 8) {  // no keyword at all
      WriteUpload(upload, list, name, Description(rng_, nullptr, 0), true, {});
      Expect(name, TreeDir(up), DosDir(up));
      ++board_.writeBacks;
    } else if (road < 14) {  // no file
      // The text would win an area, but without a file there is no home to expect.
      WriteUpload(upload, list, name, Description(rng_, &Pick(rng_, kAreas), 2), false, {});
      ++board_.dropped;
    } else if (road < 19) {
      // Draws only from areas with their own directory. In the shared one, a UP1 entry would meet
      // its own name in its own directory.
      WriteAlreadyThere(name, up, kAreas[rng_.Below(kSeparateAreas)]);
    } else {
      const AreaSpec& area = Pick(rng_, kAreas);
      WriteUpload(upload, list, name, Description(rng_, &area, 1 + rng_.Below(3)), true, {});
      Expect(name, TreeDir(area), DosDir(area));
      // An entry from UP1 that wins the area sharing UP1 stays where it is and is not counted; one
      // from UP2 is.
      if (TreeDir(area) != TreeDir(up)) ++board_.moves;
    }
  }

  // A file of the same name, listed and described, waits in the winning area.
  void WriteAlreadyThere(const std::string& name, const AreaSpec& up, const AreaSpec& area) {
    std::vector<std::string> description = Description(rng_, &area, 2);
    WriteUpload(TreeDir(area) + "/" + name, TreeDir(area) + "/" + area.list, name, description,
                true, {{"FILE_ID.DIZ", description[0] + "\r\n"}});
    // Both copies are expected to stay, so the name gets two homes, while the entry counts as a
    // single write-back.
    Expect(name, TreeDir(area), DosDir(area));
    WriteUpload(TreeDir(up) + "/" + name, TreeDir(up) + "/" + up.list, name,
                Description(rng_, &area, 2), true, {});
    Expect(name, TreeDir(up), DosDir(up));
    ++board_.writeBacks;
  }

  std::string rootC_, rootD_;
  Rng rng_;
  ZipBoard board_;
  std::string expected_;
};

}  // namespace

ZipBoard WriteZipBoard(const std::string& rootC, const std::string& rootD,
                       const ZipBoardOptions& options) {
  return BoardWriter(rootC, rootD, options).Write(options.entries);
}

}  // namespace kovra::testing
