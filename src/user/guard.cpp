#include "user/guard.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace user {

namespace fsync = ::vantry::fsync;

bool TooManyDeletions(const GuardLimits& l, int64_t items, int64_t synced) {
  if (items > l.maxItems) return true;
  // In hundredths, so that a small account needs no rounding.
  return items >= l.minItems && items * 100 > synced * l.sharePercent;
}

bool PathAtOrUnder(const std::string& rp, const std::string& dir) {
  if (dir == "/") return true;
  if (rp.size() < dir.size() || rp.compare(0, dir.size(), dir) != 0) return false;
  return rp.size() == dir.size() || rp[dir.size()] == '/';
}

DeletionGuard::Side::iterator DeletionGuard::covering(Side& s, const std::string& rp) {
  // Walks up from rp: a handful of lookups, whatever the number held.
  std::string p = rp;
  for (;;) {
    if (auto it = s.find(p); it != s.end()) return it;
    if (p == "/" || p.empty()) return s.end();
    size_t slash = p.rfind('/');
    p = slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
  }
}

DeletionGuard::Outcome DeletionGuard::Check(const std::string& checked,
                                            const std::vector<fsync::Decision>& deletions) {
  Outcome out;
  std::lock_guard<std::mutex> l(mu_);
  // An approval ends once its deletion is done.
  for (auto it = approved_.begin(); it != approved_.end();) {
    it = store_.recorded(*it) ? std::next(it) : approved_.erase(it);
  }

  std::set<std::pair<int, std::string>> decided;
  for (const auto& d : deletions) decided.insert({d.Flag, d.RelativePath});
  for (Side* s : {&local_, &remote_}) {
    for (auto it = s->begin(); it != s->end();) {
      const bool below = it->first != checked && PathAtOrUnder(it->first, checked);
      if (below && !decided.count({it->second.d.Flag, it->first})) {
        it = s->erase(it);
        out.changed = true;
      } else {
        ++it;
      }
    }
  }

  std::vector<fsync::Decision> candidates[2];
  for (const auto& d : deletions) {
    if (!IsDeletion(d)) {
      out.carryOut.push_back(d);
      continue;
    }
    const bool approved = std::any_of(approved_.begin(), approved_.end(),
                                      [&](const std::string& p) { return PathAtOrUnder(d.RelativePath, p); });
    if (approved) {
      out.carryOut.push_back(d);
      continue;
    }
    Side& s = side(d);
    if (auto it = covering(s, d.RelativePath); it != s.end()) {
      // Decided again: the fresh decision replaces the held one; one below
      // a held folder goes with it.
      if (it->first == d.RelativePath) {
        it->second.d = d;
        const int64_t n = store_.subtreeSize(d.RelativePath);
        out.changed = out.changed || n != it->second.items;
        it->second.items = n;
      }
      continue;
    }
    candidates[d.Flag == fsync::DecisionDeleteLocal ? 0 : 1].push_back(d);
  }

  for (int k = 0; k < 2; ++k) {
    auto& c = candidates[k];
    if (c.empty()) continue;
    std::sort(c.begin(), c.end(),
              [](const fsync::Decision& a, const fsync::Decision& b) { return a.RelativePath < b.RelativePath; });
    // The topmost deletions: a folder's count is its whole subtree.
    std::vector<const fsync::Decision*> tops;
    std::vector<int64_t> sizes;
    int64_t items = 0;
    for (const auto& d : c) {
      if (!tops.empty() && PathAtOrUnder(d.RelativePath, tops.back()->RelativePath)) continue;
      tops.push_back(&d);
      sizes.push_back(store_.subtreeSize(d.RelativePath));
      items += sizes.back();
    }
    // The account's size is read only when the share decides.
    const bool hold = items > limits_.maxItems ||
                      (items >= limits_.minItems && TooManyDeletions(limits_, items, store_.syncedItems()));
    if (!hold) {
      out.carryOut.insert(out.carryOut.end(), c.begin(), c.end());
      continue;
    }
    Side& s = k == 0 ? local_ : remote_;
    auto& newly = k == 0 ? out.newlyHeldLocal : out.newlyHeldRemote;
    for (size_t i = 0; i < tops.size(); ++i) {
      const std::string& p = tops[i]->RelativePath;
      // Held entries below it are covered by it now.
      for (auto it = s.lower_bound(p); it != s.end() && PathAtOrUnder(it->first, p);) it = s.erase(it);
      s[p] = held{*tops[i], sizes[i]};
      newly.push_back(p);
    }
    out.changed = true;
  }
  return out;
}

HeldDeletions DeletionGuard::Held() const {
  std::lock_guard<std::mutex> l(mu_);
  HeldDeletions h;
  for (const auto& [p, e] : local_) {
    h.Local.push_back({p, e.items});
    h.LocalItems += e.items;
  }
  for (const auto& [p, e] : remote_) {
    h.Remote.push_back({p, e.items});
    h.RemoteItems += e.items;
  }
  return h;
}

std::vector<fsync::Decision> DeletionGuard::Take(bool local, bool remote, bool approve) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<fsync::Decision> out;
  for (auto [s, want] : {std::pair{&local_, local}, std::pair{&remote_, remote}}) {
    if (!want) continue;
    for (auto& [p, e] : *s) {
      out.push_back(std::move(e.d));
      if (approve) approved_.insert(p);
    }
    s->clear();
  }
  return out;
}

std::string DeletionsJSON(const std::string& sub, const HeldDeletions& h, DeletionsChoice c) {
  // The answer travels in one message: long lists are cut.
  constexpr size_t kMaxPaths = 100;
  auto side = [&](const std::vector<HeldDeletion>& v, int64_t items) {
    nlohmann::json paths = nlohmann::json::array();
    for (size_t i = 0; i < v.size() && i < kMaxPaths; ++i) {
      paths.push_back({{"path", v[i].Path}, {"items", v[i].Items}});
    }
    nlohmann::json j = {{"items", items}, {"paths", std::move(paths)}};
    if (v.size() > kMaxPaths) j["more_paths"] = v.size() - kMaxPaths;
    return j;
  };
  nlohmann::json j = {{"account", sub}, {"local", side(h.Local, h.LocalItems)},
                      {"remote", side(h.Remote, h.RemoteItems)}};
  if (c == DeletionsChoice::Apply) j["done"] = "apply";
  if (c == DeletionsChoice::Restore) j["done"] = "restore";
  return j.dump();
}

}  // namespace user
