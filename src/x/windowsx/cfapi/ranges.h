// A set of half-open byte ranges [start, end), kept merged.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

namespace cfapi::standin {

class RangeSet {
 public:
  void Add(int64_t start, int64_t end) {
    if (start >= end) return;
    auto it = m_.upper_bound(start);
    if (it != m_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= start) {
        start = prev->first;
        end = std::max(end, prev->second);
        it = m_.erase(prev);
      }
    }
    while (it != m_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = m_.erase(it);
    }
    m_[start] = end;
  }

  void Remove(int64_t start, int64_t end) {
    if (start >= end) return;
    auto it = m_.upper_bound(start);
    if (it != m_.begin()) --it;
    while (it != m_.end() && it->first < end) {
      auto [s, e] = *it;
      if (e <= start) {
        ++it;
        continue;
      }
      it = m_.erase(it);
      if (s < start) m_[s] = start;
      if (e > end) {
        m_[end] = e;
        break;
      }
    }
  }

  // The parts of [start, end) not in the set.
  std::vector<std::pair<int64_t, int64_t>> Missing(int64_t start, int64_t end) const {
    std::vector<std::pair<int64_t, int64_t>> out;
    int64_t pos = start;
    auto it = m_.upper_bound(start);
    if (it != m_.begin()) --it;
    for (; it != m_.end() && pos < end; ++it) {
      if (it->second <= pos) continue;
      if (it->first >= end) break;
      if (it->first > pos) out.push_back({pos, it->first});
      pos = std::max(pos, it->second);
    }
    if (pos < end) out.push_back({pos, end});
    return out;
  }

  bool Covers(int64_t start, int64_t end) const {
    return start >= end || Missing(start, end).empty();
  }

  void ClipTo(int64_t size) { Remove(size, INT64_MAX); }

  int64_t Total() const {
    int64_t n = 0;
    for (auto& [s, e] : m_) n += e - s;
    return n;
  }

  bool Empty() const { return m_.empty(); }
  const std::map<int64_t, int64_t>& Ranges() const { return m_; }
  bool operator==(const RangeSet&) const = default;

 private:
  std::map<int64_t, int64_t> m_;
};

}  // namespace cfapi::standin
