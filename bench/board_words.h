#pragma once

// Made-up words for generated boards, shared by the board generator and the matcher benchmark so
// both measure the same kind of keyword sets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kovra_bench {

// SplitMix64: the same numbers on every compiler and library, unlike the std distributions.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}

  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A number in [0, n); n > 0.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  bool Chance(unsigned percent) { return Below(100) < percent; }

  template <typename T>
  void Shuffle(std::vector<T>& items) {
    for (size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[Below(i)]);
  }

 private:
  uint64_t state_;
};

// Words a description is padded with; none of them is ever a keyword.
inline const std::vector<std::string>& FillerWords() {
  static const std::vector<std::string> words = {
      "the",        "and",        "with",     "for",      "new",      "version",  "shareware",
      "freeware",   "program",    "file",     "files",    "release",  "supports", "full",
      "fast",       "small",      "easy",     "to",       "use",      "all",      "of",
      "a",          "in",         "on",       "by",       "from",     "one",      "two",
      "more",       "than",       "your",     "best",     "latest",   "update",   "complete",
      "works",      "any",        "needs",    "includes", "docs",     "source",   "code",
      "registered", "demo",       "beta",     "final",    "fixed",    "bugs",     "great",
      "little",     "simple",     "powerful", "tool",     "menu",     "driven",   "color",
      "mouse",      "support",    "options",  "many",     "features", "plus",     "extra",
      "bonus",      "collection", "pack",     "edition",  "deluxe",   "classic",  "original",
      "improved",   "faster",     "smaller",  "better",   "runs",     "under",    "dos",
      "vga",        "memory",     "disk"};
  return words;
}

// Pronounceable upper-case words of letters only: they never equal a file name, which holds
// digits, and are whole words when matched.
inline std::string MakeWord(Rng& rng) {
  static const char kConsonants[] = "BCDFGHJKLMNPRSTVWXZ";
  static const char kVowels[] = "AEIOU";
  size_t syllables = 2 + rng.Below(3);
  std::string word;
  for (size_t s = 0; s < syllables; ++s) {
    word += kConsonants[rng.Below(sizeof kConsonants - 1)];
    word += kVowels[rng.Below(sizeof kVowels - 1)];
  }
  if (rng.Chance(30)) word += kConsonants[rng.Below(sizeof kConsonants - 1)];
  return word;
}

inline std::string UpperCase(std::string word) {
  for (char& c : word)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return word;
}

struct Vocabulary {
  std::vector<std::vector<std::string>> areaKeywords;  // the keyword file of each area, in order
  std::unordered_map<std::string, std::vector<int>> areasOf;  // keyword -> areas (0-based) with it
};

// `keywordsPerArea` distinct keywords for each area. About a tenth of each list comes from a pool
// shared by all areas, so some words count for several areas, as on a real board.
inline Vocabulary MakeVocabulary(int areas, int keywordsPerArea, uint64_t seed) {
  Rng rng(seed * 0x100000001B3ULL + 17);
  std::unordered_set<std::string> used;
  for (const std::string& filler : FillerWords()) used.insert(UpperCase(filler));
  auto fresh = [&] {
    for (;;) {
      std::string word = MakeWord(rng);
      if (used.insert(word).second) return word;
    }
  };
  const int sharedPerArea = keywordsPerArea / 10;
  std::vector<std::string> sharedPool;
  for (int i = 0; i < sharedPerArea * 5; ++i) sharedPool.push_back(fresh());

  Vocabulary v;
  v.areaKeywords.resize(static_cast<size_t>(areas));
  for (int a = 0; a < areas; ++a) {
    std::vector<std::string>& list = v.areaKeywords[static_cast<size_t>(a)];
    std::vector<std::string> pool = sharedPool;
    rng.Shuffle(pool);
    for (int i = 0; i < sharedPerArea && i < static_cast<int>(pool.size()); ++i)
      list.push_back(pool[static_cast<size_t>(i)]);
    while (static_cast<int>(list.size()) < keywordsPerArea) list.push_back(fresh());
    rng.Shuffle(list);
    for (const std::string& keyword : list) v.areasOf[keyword].push_back(a);
  }
  return v;
}

}  // namespace kovra_bench
