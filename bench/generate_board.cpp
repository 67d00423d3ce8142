// Writes a made-up board for the sorting benchmark into an empty directory: KOVRA.CFG, one keyword
// file per destination area, the upload lists and a one-member ZIP archive for every entry, all
// drawn from one seed so every run sorts the same board.
//
// Besides the board it writes expected.txt: "AREAnn\NAME" for every entry whose upload exists, the
// area whose keywords the description was built to win, so a run can be checked file by file; and
// missing.txt: "UPn\NAME" for every entry whose upload was left out (--missing).
//
// --area-files N puts N files that no list names into the destination areas beforehand
// (Onnnnnnn.OLD, random bytes, sizes drawn from the range of the uploads' sizes), so that a
// duplicate check finds files of an upload's size to compare with; none holds an upload's bytes.

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board_words.h"

namespace fs = std::filesystem;
using kovra_bench::Rng;
using kovra_bench::Vocabulary;

namespace {

struct Options {
  fs::path directory;
  int entries = 20000;
  int areas = 50;
  int keywords = 400;
  int sources = 5;
  int missingPercent = 0;  // entries listed whose upload does not exist
  int areaFiles = 0;       // unlisted files already in the areas
  uint64_t seed = 1;
};

constexpr size_t kDescriptionWidth = 41;  // columns 35 to 75 of a list line

[[noreturn]] void Fail(const std::string& message) {
  throw std::runtime_error(message);
}

std::string TwoDigits(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", n);
  return text;
}

std::string AreaName(int area) {
  return "AREA" + TwoDigits(area + 1);
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) Fail("cannot create " + path.string());
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) Fail("cannot write " + path.string());
}

void WriteZip(const fs::path& path, const std::string& member, const std::string& data,
              std::time_t mtime) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (!archive) Fail("cannot create " + path.string());
  zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
  zip_int64_t index = source ? zip_file_add(archive, member.c_str(), source, 0) : -1;
  if (index < 0) {
    if (source) zip_source_free(source);
    zip_discard(archive);
    Fail("cannot add " + member + " to " + path.string());
  }
  zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), mtime, 0);
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    Fail("cannot write " + path.string());
  }
}

// Greedy word wrap into lines of at most `width` characters.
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

std::string Capitalised(const std::string& upper) {
  std::string word = upper;
  for (size_t i = 1; i < word.size(); ++i)
    if (word[i] >= 'A' && word[i] <= 'Z') word[i] = static_cast<char>(word[i] - 'A' + 'a');
  return word;
}

std::string LowerCase(const std::string& upper) {
  std::string word = upper;
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return word;
}

// Uploads spell keywords in any case; the matcher upper-cases the text first.
std::string InSomeCase(Rng& rng, const std::string& keyword) {
  size_t pick = rng.Below(10);
  if (pick < 5) return keyword;
  if (pick < 8) return Capitalised(keyword);
  return LowerCase(keyword);
}

// True when `target` alone has the most keyword hits among the distinct words in `keywords`.
bool TargetWins(const Vocabulary& v, const std::set<std::string>& keywords, int target) {
  std::map<int, int> counts;
  for (const std::string& keyword : keywords) {
    auto it = v.areasOf.find(keyword);
    if (it == v.areasOf.end()) continue;
    for (int area : it->second) ++counts[area];
  }
  int best = counts[target];
  for (auto [area, count] : counts)
    if (area != target && count >= best) return false;
  return best > 0;
}

// The description of an upload that belongs in `target`, as at most `lineCount` wrapped lines.
std::vector<std::string> Description(Rng& rng, const Vocabulary& v, int target, size_t lineCount) {
  const std::vector<std::string>& own = v.areaKeywords[static_cast<size_t>(target)];
  const size_t areas = v.areaKeywords.size();
  std::set<std::string> chosen;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 100) Fail("cannot build a description that area " + AreaName(target) + " wins");
    chosen.clear();
    size_t hits = std::min<size_t>(2 + rng.Below(2 + lineCount), own.size());
    while (chosen.size() < hits) chosen.insert(own[rng.Below(own.size())]);
    if (areas > 1 && rng.Chance(33)) {
      size_t other = (static_cast<size_t>(target) + 1 + rng.Below(areas - 1)) % areas;
      const std::vector<std::string>& theirs = v.areaKeywords[other];
      if (!theirs.empty()) chosen.insert(theirs[rng.Below(theirs.size())]);
    }
    if (TargetWins(v, chosen, target)) break;
  }
  std::vector<std::string> words;
  for (const std::string& keyword : chosen) words.push_back(InSomeCase(rng, keyword));
  rng.Shuffle(words);
  const std::vector<std::string>& fillers = kovra_bench::FillerWords();
  static const char kMarks[] = ",.!";
  for (int added = 0; added < 40; ++added) {
    std::string filler = fillers[rng.Below(fillers.size())];
    if (rng.Chance(25)) filler = Capitalised(kovra_bench::UpperCase(filler));
    if (rng.Chance(10)) filler += kMarks[rng.Below(sizeof kMarks - 1)];
    auto at = words.begin() + static_cast<std::ptrdiff_t>(rng.Below(words.size() + 1));
    at = words.insert(at, filler);
    if (Wrap(words, kDescriptionWidth).size() > lineCount) {
      words.erase(at);
      break;
    }
  }
  return Wrap(words, kDescriptionWidth);
}

// The member's text: the description again and words enough for a few KiB.
std::string MemberText(Rng& rng, const std::vector<std::string>& description) {
  std::string text;
  for (const std::string& line : description) text += line + "\r\n";
  const std::vector<std::string>& fillers = kovra_bench::FillerWords();
  size_t size = 1024 + rng.Below(3072);
  while (text.size() < size) {
    text += fillers[rng.Below(fillers.size())];
    text += rng.Chance(10) ? "\r\n" : " ";
  }
  return text;
}

std::string FirstLine(const std::string& name, uintmax_t size, int month, int day,
                      const std::string& description) {
  char head[64];
  std::snprintf(head, sizeof head, "%-13s%7ju  %02d-%02d-26    ", name.c_str(), size, month, day);
  return head + description;
}

// Files already in the areas, in turn, of sizes from `low` to `high`; a stream of their own, so
// the uploads are those of a board without them.
void WriteAreaFiles(const Options& o, uintmax_t low, uintmax_t high) {
  if (o.areaFiles == 0 || low > high) return;
  Rng rng(o.seed ^ 0x6F6C6466696C6573ULL);
  std::string bytes;
  for (int i = 0; i < o.areaFiles; ++i) {
    bytes.resize(static_cast<size_t>(low + rng.Below(static_cast<size_t>(high - low + 1))));
    for (size_t at = 0; at < bytes.size(); at += 8) {
      uint64_t word = rng.Next();
      for (size_t b = at; b < std::min(bytes.size(), at + 8); ++b, word >>= 8)
        bytes[b] = static_cast<char>(word & 0xff);
    }
    char name[32];
    std::snprintf(name, sizeof name, "O%07d.OLD", i);
    WriteFile(o.directory / AreaName(i % o.areas) / name, bytes);
  }
}

void Generate(const Options& o) {
  if (fs::exists(o.directory) && !fs::is_empty(o.directory))
    Fail(o.directory.string() + " is not empty");
  fs::create_directories(o.directory);
  const fs::path& top = o.directory;
  Vocabulary v = kovra_bench::MakeVocabulary(o.areas, o.keywords, o.seed);

  std::string config;
  for (int s = 1; s <= o.sources; ++s) {
    std::string dir = "UP" + std::to_string(s);
    fs::create_directory(top / dir);
    config += "#" + dir + "\\\r\n#" + dir + "\\FILES.LST\r\n";
  }
  fs::create_directory(top / "KEYS");
  for (int a = 0; a < o.areas; ++a) {
    std::string name = AreaName(a);
    fs::create_directory(top / name);
    config += name + "\\\r\n" + name + "\\FILES.LST\r\nKEYS\\" + name + ".KEY\r\n";
    std::string keys;
    for (const std::string& keyword : v.areaKeywords[static_cast<size_t>(a)])
      keys += keyword + "\r\n";
    WriteFile(top / "KEYS" / (name + ".KEY"), keys);
  }
  WriteFile(top / "KOVRA.CFG", config);

  Rng rng(o.seed);
  // A stream of its own, so a board with missing uploads lists the same entries as one without.
  Rng missingRng(o.seed ^ 0x6D697373696E67ULL);
  std::vector<std::string> lists(static_cast<size_t>(o.sources));
  std::string expected;
  std::string missing;
  int missingCount = 0;
  uintmax_t archiveBytes = 0;
  uintmax_t smallest = UINTMAX_MAX, largest = 0;
  size_t lineTotal = 0;
  for (int i = 0; i < o.entries; ++i) {
    int target = static_cast<int>(rng.Below(static_cast<size_t>(o.areas)));
    size_t pick = rng.Below(100);
    size_t descriptionLines = pick < 35 ? 1 : pick < 75 ? 2 : 3;
    std::vector<std::string> description = Description(rng, v, target, descriptionLines);

    // Letters and digits: a file name never reads as a keyword.
    std::string stem;
    for (int c = 0; c < 3; ++c) stem += static_cast<char>('A' + rng.Below(26));
    char digits[16];
    std::snprintf(digits, sizeof digits, "%05d", i % 100000);
    stem += digits;
    const std::string name = stem + ".ZIP";
    const size_t source = static_cast<size_t>(i % o.sources);
    const std::string sourceDir = "UP" + std::to_string(source + 1);
    const fs::path path = top / sourceDir / name;
    const int month = 1 + static_cast<int>(rng.Below(12));
    const int day = 1 + static_cast<int>(rng.Below(28));
    std::tm when{};
    when.tm_year = 126;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = 12;
    WriteZip(path, stem + ".TXT", MemberText(rng, description), std::mktime(&when));
    const uintmax_t size = fs::file_size(path);
    smallest = std::min(smallest, size);
    largest = std::max(largest, size);
    // Made and then removed, so that its entry reads exactly as on the board without missing files.
    if (missingRng.Chance(static_cast<unsigned>(o.missingPercent))) {
      fs::remove(path);
      missing += sourceDir + "\\" + name + "\n";
      ++missingCount;
    } else {
      archiveBytes += size;
      expected += AreaName(target) + "\\" + name + "\n";
    }

    std::string& list = lists[source];
    list += FirstLine(name, size, month, day, description[0]) + "\r\n";
    for (size_t n = 1; n < description.size(); ++n)
      list += std::string(34, ' ') + description[n] + "\r\n";
    lineTotal += description.size();
    if (rng.Chance(25)) {
      list += std::string(34, ' ') + "Uploaded By: " + Capitalised(kovra_bench::MakeWord(rng)) +
              " " + Capitalised(kovra_bench::MakeWord(rng)) + "\r\n";
      ++lineTotal;
    }
  }
  for (int s = 0; s < o.sources; ++s)
    WriteFile(top / ("UP" + std::to_string(s + 1)) / "FILES.LST", lists[static_cast<size_t>(s)]);
  WriteAreaFiles(o, smallest, largest);
  WriteFile(top / "expected.txt", expected);
  WriteFile(top / "missing.txt", missing);
  std::printf(
      "Wrote %s: %d entries (%zu list lines, %d of them without their upload) in %d source "
      "areas, %d destination areas of %d keywords, seed %llu, %ju bytes of archives\n",
      top.c_str(), o.entries, lineTotal, missingCount, o.sources, o.areas, o.keywords,
      static_cast<unsigned long long>(o.seed), archiveBytes);
}

bool ReadCount(std::string_view text, uint64_t& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

int Usage() {
  std::fprintf(stderr,
               "usage: kovra_generate_board DIR [--entries N] [--areas N] [--keywords N] "
               "[--sources N] [--missing PERCENT] [--area-files N] [--seed N]\n"
               "  defaults: 20000 entries, 50 areas, 400 keywords per area, 5 source areas, "
               "no uploads missing, seed 1\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  struct Limit {
    const char* flag;
    uint64_t low, high;
  };
  // Kovra reads at most 5 source areas, 50 destination areas and 400 keywords an area; the
  // five-digit file names allow 100000 entries.
  const Limit limits[] = {{"--entries", 1, 100000},    {"--areas", 1, 50},
                          {"--keywords", 1, 400},      {"--sources", 1, 5},
                          {"--missing", 0, 100},       {"--seed", 0, UINT64_MAX},
                          {"--area-files", 0, 1000000}};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, 2) != "--") {
      if (!o.directory.empty()) return Usage();
      o.directory = arg;
      continue;
    }
    const Limit* limit = nullptr;
    for (const Limit& l : limits)
      if (arg == l.flag) limit = &l;
    uint64_t value = 0;
    if (!limit || i + 1 == argc || !ReadCount(argv[++i], value) || value < limit->low ||
        value > limit->high)
      return Usage();
    if (arg == "--entries") o.entries = static_cast<int>(value);
    if (arg == "--areas") o.areas = static_cast<int>(value);
    if (arg == "--keywords") o.keywords = static_cast<int>(value);
    if (arg == "--sources") o.sources = static_cast<int>(value);
    if (arg == "--missing") o.missingPercent = static_cast<int>(value);
    if (arg == "--area-files") o.areaFiles = static_cast<int>(value);
    if (arg == "--seed") o.seed = value;
  }
  if (o.directory.empty()) return Usage();
  try {
    Generate(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kovra_generate_board: %s\n", e.what());
    return 1;
  }
  return 0;
}
