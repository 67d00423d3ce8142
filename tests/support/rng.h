#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace kovra::testing {

// SplitMix64: the same numbers from a seed on every compiler and library, so that a printed seed
// replays a failure anywhere.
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
  // A number in [0, 1).
  double Fraction() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

 private:
  uint64_t state_;
};

// The seed of a randomised test: `fixed` unless the environment variable names another, so that
// the suite is the same on every run and a seed can still be explored or replayed.
inline uint64_t SeedFrom(const char* variable, uint64_t fixed) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fixed;
  return std::strtoull(text, nullptr, 10);
}

// A count of trials: `fixed` unless the environment variable names a positive number.
inline int CountFrom(const char* variable, int fixed) {
  const char* text = std::getenv(variable);
  int count = text == nullptr ? 0 : std::atoi(text);
  return count > 0 ? count : fixed;
}

}  // namespace kovra::testing
