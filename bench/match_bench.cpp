// The keyword matcher alone: the text of one upload, about 200 bytes, counted against 50 areas of
// 400 keywords each, as in the generated board of sort_bench.sh.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board_words.h"
#include "run/match.h"
#include "run/runstate.h"

namespace {

using kovra_bench::Rng;
using kovra_bench::Vocabulary;

constexpr int kAreas = 50;
constexpr int kKeywords = 400;
constexpr size_t kTextBytes = 200;

const Vocabulary& Words() {
  static const Vocabulary v = kovra_bench::MakeVocabulary(kAreas, kKeywords, 1);
  return v;
}

std::vector<kovra::DestArea> Areas() {
  std::vector<kovra::DestArea> areas(kAreas);
  for (size_t a = 0; a < areas.size(); ++a) areas[a].keywords = Words().areaKeywords[a];
  return areas;
}

// Shaped like the text the run searches: a blank, the file name, then the upper-cased
// description, every word followed by a blank. A few keywords of one area among filler words.
std::string UploadText(Rng& rng) {
  const std::vector<std::string>& own = Words().areaKeywords[rng.Below(kAreas)];
  const std::vector<std::string>& fillers = kovra_bench::FillerWords();
  std::string text = " ABC00001.ZIP ";
  size_t keywords = 2 + rng.Below(4);
  while (text.size() < kTextBytes) {
    bool keyword = keywords > 0 && rng.Chance(30);
    if (keyword) --keywords;
    text += keyword ? own[rng.Below(own.size())]
                    : kovra_bench::UpperCase(fillers[rng.Below(fillers.size())]);
    text += ' ';
  }
  return text;
}

std::vector<std::string> UploadTexts(size_t count) {
  Rng rng(7);
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) texts.push_back(UploadText(rng));
  return texts;
}

// state.range(0): 0 = whole words (the default), 1 = substrings (/E-).
std::string PadFor(const benchmark::State& state) {
  return state.range(0) == 0 ? " " : "";
}

void BM_CountOneText(benchmark::State& state) {
  kovra::Matcher matcher(Areas(), PadFor(state));
  const std::string text = UploadTexts(1).front();
  std::vector<int> counts;
  for (auto _ : state) {
    matcher.Count(text, counts);
    benchmark::DoNotOptimize(counts.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  // Shows that the text does hit keywords: the count of the winning area.
  int best = 0;
  for (int count : counts) best = std::max(best, count);
  state.counters["best_count"] = best;
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_CountOneText)->ArgName("substrings")->Arg(0)->Arg(1);

// Different texts in turn, so the branch predictor and caches cannot learn one text's path.
void BM_CountManyTexts(benchmark::State& state) {
  kovra::Matcher matcher(Areas(), PadFor(state));
  const std::vector<std::string> texts = UploadTexts(1024);
  std::vector<int> counts;
  size_t next = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& text = texts[next];
    next = (next + 1) % texts.size();
    matcher.Count(text, counts);
    benchmark::DoNotOptimize(counts.data());
    benchmark::ClobberMemory();
    bytes += static_cast<int64_t>(text.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_CountManyTexts)->ArgName("substrings")->Arg(0)->Arg(1);

// Once per run: all 20000 keywords into the automaton.
void BM_BuildMatcher(benchmark::State& state) {
  const std::vector<kovra::DestArea> areas = Areas();
  for (auto _ : state) {
    kovra::Matcher matcher(areas, PadFor(state));
    benchmark::DoNotOptimize(&matcher);
  }
}
BENCHMARK(BM_BuildMatcher)->ArgName("substrings")->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
