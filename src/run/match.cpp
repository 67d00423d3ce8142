#include "run/match.h"

#include <deque>
#include <map>
#include <unordered_map>

namespace kovra {

namespace {

bool HasLowerCase(std::string_view text) {
  for (char c : text)
    if (c >= 'a' && c <= 'z') return true;
  return false;
}

}  // namespace

Matcher::Matcher(const std::vector<DestArea>& areas, const std::string& keywordPad)
    : alwaysCount_(areas.size(), 0) {
  std::unordered_map<std::string, int> ids;
  std::vector<std::string> patterns;
  for (size_t a = 0; a < areas.size(); ++a) {
    for (const std::string& keyword : areas[a].keywords) {
      std::string pattern = keywordPad;
      pattern += keyword;
      pattern += keywordPad;
      if (pattern.empty()) {
        ++alwaysCount_[a];
        continue;
      }
      // The searched text holds no small letters, so such a pattern can never occur.
      if (HasLowerCase(pattern)) continue;
      auto [it, added] = ids.emplace(pattern, static_cast<int>(patterns.size()));
      if (added) {
        patterns.push_back(pattern);
        patternAreas_.emplace_back();
      }
      patternAreas_[static_cast<size_t>(it->second)].push_back(static_cast<int>(a));
    }
  }
  seenStamp_.assign(patterns.size(), 0);
  Build(patterns);
}

void Matcher::Build(const std::vector<std::string>& patterns) {
  std::vector<std::map<unsigned char, int>> trie(1);
  std::vector<int> ends(1, -1);
  for (size_t p = 0; p < patterns.size(); ++p) {
    int node = 0;
    for (unsigned char c : patterns[p]) {
      auto it = trie[static_cast<size_t>(node)].find(c);
      if (it == trie[static_cast<size_t>(node)].end()) {
        int next = static_cast<int>(trie.size());
        trie[static_cast<size_t>(node)][c] = next;
        trie.emplace_back();
        ends.push_back(-1);
        node = next;
      } else {
        node = it->second;
      }
    }
    ends[static_cast<size_t>(node)] = static_cast<int>(p);
  }
  nodes_.assign(trie.size(), Node{});
  for (size_t n = 0; n < trie.size(); ++n) {
    nodes_[n].pattern = ends[n];
    nodes_[n].firstEdge = static_cast<int>(edgeBytes_.size());
    nodes_[n].edgeCount = static_cast<int>(trie[n].size());
    for (auto [c, child] : trie[n]) {
      edgeBytes_.push_back(c);
      edgeTargets_.push_back(child);
    }
  }
  // Fail links breadth first, so a node's fail target is finished before the node itself.
  std::deque<int> queue;
  for (auto [c, child] : trie[0]) queue.push_back(child);
  while (!queue.empty()) {
    int node = queue.front();
    queue.pop_front();
    for (auto [c, child] : trie[static_cast<size_t>(node)]) {
      int f = nodes_[static_cast<size_t>(node)].fail;
      while (f != 0 && Child(f, c) < 0) f = nodes_[static_cast<size_t>(f)].fail;
      int target = Child(f, c);
      Node& n = nodes_[static_cast<size_t>(child)];
      n.fail = target < 0 ? 0 : target;
      const Node& failNode = nodes_[static_cast<size_t>(n.fail)];
      n.dictLink = failNode.pattern >= 0 ? n.fail : failNode.dictLink;
      queue.push_back(child);
    }
  }
}

int Matcher::Child(int node, unsigned char c) const {
  const Node& n = nodes_[static_cast<size_t>(node)];
  int lo = n.firstEdge;
  int hi = n.firstEdge + n.edgeCount;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    unsigned char b = edgeBytes_[static_cast<size_t>(mid)];
    if (b == c) return edgeTargets_[static_cast<size_t>(mid)];
    if (b < c) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return -1;
}

void Matcher::Count(std::string_view text, std::vector<int>& counts) {
  counts = alwaysCount_;
  if (++stamp_ == 0) {
    seenStamp_.assign(seenStamp_.size(), 0);
    stamp_ = 1;
  }
  int state = 0;
  for (unsigned char c : text) {
    int next = Child(state, c);
    while (next < 0 && state != 0) {
      state = nodes_[static_cast<size_t>(state)].fail;
      next = Child(state, c);
    }
    state = next < 0 ? 0 : next;
    int hit = nodes_[static_cast<size_t>(state)].pattern >= 0
                  ? state
                  : nodes_[static_cast<size_t>(state)].dictLink;
    for (; hit > 0; hit = nodes_[static_cast<size_t>(hit)].dictLink) {
      auto pattern = static_cast<size_t>(nodes_[static_cast<size_t>(hit)].pattern);
      if (seenStamp_[pattern] == stamp_) continue;
      seenStamp_[pattern] = stamp_;
      for (int area : patternAreas_[pattern]) ++counts[static_cast<size_t>(area)];
    }
  }
}

std::string SearchedText(const CurrentEntry& entry) {
  return UpperAscii(" " + entry.fileName + " " + entry.descriptionText);
}

void MatchEntry(Run& run) {
  std::vector<int> counts;
  run.matcher->Count(SearchedText(run.entry), counts);
  MatchResult& m = run.match;
  m = MatchResult{};
  int leaders = 0;
  for (size_t d = 0; d < counts.size(); ++d) {
    int area = static_cast<int>(d) + 1;
    if (counts[d] > m.bestCount) {
      run.View().NewLeader(++leaders, area, counts[d]);
      m.bestCount = counts[d];
      m.bestArea = area;
    } else if (counts[d] == m.bestCount) {
      m.bestArea = 0;
    }
  }
  int fallback = run.options.defaultArea;
  bool fallbackIsArea = fallback >= 1 && fallback <= static_cast<int>(run.dests.size());
  if (fallbackIsArea && (m.bestArea == 0 || m.bestCount < run.options.lowestLimit)) {
    m.bestArea = fallback;
    m.bestCount = kForcedCount;
  }
}

}  // namespace kovra
