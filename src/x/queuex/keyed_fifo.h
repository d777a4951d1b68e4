// Entries in arrival order, found by key, without an allocation per entry:
// the entries sit in a ring numbered by a running sequence, and a compact
// open-addressing table maps (hash, key) to that sequence. Taking an entry
// out of the middle leaves a hole; holes at the front are dropped as they
// surface and the rest are compacted once they outnumber the live entries.
// Buckets of entries gone are not searched for: they go stale, insertion
// reuses them and the next rehash drops them, so handing out the oldest
// entry never touches the table.
//
// The work queue holds its lock around every call, and the lock is what its
// producers and consumers wait on, so this is built for a short critical
// section: one probe of an 8-byte-bucket table that stays small enough for
// the cache, no malloc per item, and the fields every call touches packed
// into one cache line for the owner to place beside its lock (each line
// touched is a transfer from the other core while threads take turns).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace queuex::detail {

template <class Item, class Key, class Stamp>
class KeyedFifo {
 public:
  static constexpr uint64_t npos = ~uint64_t{0};

  struct Entry {
    std::optional<Item> item;  // empty: a hole (or an unused slot)
    Stamp okAfter{};
    uint64_t hash = 0;
  };

  // Mixed so that keys whose std::hash is the identity spread too.
  static uint64_t Hash(const Key& k) { return uint64_t{std::hash<Key>{}(k)} * 0x9E3779B97F4A7C15ull; }

  size_t Size() const { return live_; }
  // Entries plus holes not yet dropped or compacted.
  size_t Footprint() const { return count_; }
  bool Empty() const { return live_ == 0; }

  // The sequence number of the entry with this key (h = Hash(key)), or npos.
  uint64_t Find(const Key& key, uint64_t h) const {
    if (live_ == 0) return npos;
    const uint32_t tag = Tag(h);
    for (uint32_t i = Home(h);; i = (i + 1) & mask_) {
      const Bucket& b = table_[i];
      if (b.tag == 0) return npos;
      if (b.tag != tag) continue;
      const uint32_t rel = b.seq - static_cast<uint32_t>(head_);
      if (rel >= count_) continue;  // stale
      const Entry& e = Slot(rel);
      if (e.item && e.item->Key() == key) return head_ + rel;
    }
  }

  // A hint that may be called without the owner's lock: starts loading the
  // bucket the key hashes to, so the locked lookup that follows does not
  // wait for memory. A stale table address is harmless to a prefetch.
  void Prefetch(uint64_t h) const {
    const Bucket* t = hint_.load(std::memory_order_relaxed);
    if (t) __builtin_prefetch(t + (h >> hintShift_.load(std::memory_order_relaxed)));
  }

  Entry& At(uint64_t seq) { return Slot(static_cast<uint32_t>(seq - head_)); }
  const Entry& At(uint64_t seq) const { return Slot(static_cast<uint32_t>(seq - head_)); }

  // The key must not be present.
  void PushBack(Item item, Stamp okAfter, uint64_t h) {
    // Stale buckets hold 32 bits of their sequence: clear them out long
    // before the running sequence could wrap onto them.
    if ((uint64_t{used_} + 1) * 4 > TableSize() * 3 || head_ - rehashedAt_ > (uint64_t{1} << 31))
      Rehash(live_ + 1);
    const uint64_t seq = head_ + count_;
    if (count_ == RingSize()) Resize(std::max<uint32_t>(16, RingSize() * 2));
    Entry& e = Slot(count_++);
    e.item.emplace(std::move(item));
    e.okAfter = okAfter;
    e.hash = h;
    Insert(h, seq);
    ++live_;
  }

  // Removes the entry; sequence numbers held by the caller are void after.
  void Erase(uint64_t seq) {
    At(seq).item.reset();
    --live_;
    ++holes_;
    Trim();
    if (holes_ > 64 && holes_ > live_) Compact();
  }

  // The oldest entry, or null when empty. Never a hole.
  Entry* Front() { return count_ == 0 ? nullptr : &Slot(0); }
  const Entry* Front() const { return count_ == 0 ? nullptr : &Slot(0); }
  uint64_t FrontSeq() const { return head_; }

  // Drops the oldest entry (its item typically moved out through Front()).
  void PopFront() {
    DropFront();
    --live_;
    Trim();
  }

 private:
  // tag 0: empty. Otherwise 31 bits of the hash with the top bit set, and
  // the low 32 bits of the entry's sequence number.
  struct Bucket {
    uint32_t tag = 0;
    uint32_t seq = 0;
  };

  static uint32_t Tag(uint64_t h) { return static_cast<uint32_t>(h) | 0x80000000u; }
  uint32_t Home(uint64_t h) const { return static_cast<uint32_t>(h >> shift_); }
  uint64_t TableSize() const { return table_ ? uint64_t{mask_} + 1 : 0; }
  uint32_t RingSize() const { return ring_ ? ringMask_ + 1 : 0; }

  Entry& Slot(uint32_t k) { return ring_[(start_ + k) & ringMask_]; }
  const Entry& Slot(uint32_t k) const { return ring_[(start_ + k) & ringMask_]; }

  void Insert(uint64_t h, uint64_t seq) {
    uint32_t i = Home(h);
    for (;; i = (i + 1) & mask_) {
      const Bucket& b = table_[i];
      if (b.tag == 0) {
        ++used_;
        break;
      }
      if (static_cast<uint32_t>(b.seq - static_cast<uint32_t>(head_)) >= count_) break;  // stale
    }
    table_[i] = Bucket{Tag(h), static_cast<uint32_t>(seq)};
  }

  void DropFront() {
    Slot(0).item.reset();
    start_ = (start_ + 1) & ringMask_;
    --count_;
    ++head_;
  }

  void Trim() {
    while (count_ != 0 && !Slot(0).item) {
      DropFront();
      --holes_;
    }
    // A ring a quarter full gives back half.
    if (RingSize() > kKeepRing && count_ < RingSize() / 4) Resize(RingSize() / 2);
    // After a burst, give the table back rather than keep it at its peak.
    if (count_ == 0 && TableSize() > kKeepTable) {
      table_.reset();
      mask_ = 0;
      shift_ = 63;
      used_ = 0;
      hint_.store(nullptr, std::memory_order_relaxed);
    }
  }

  void Compact() {
    uint32_t n = 0;
    for (uint32_t k = 0; k < count_; ++k) {
      Entry& e = Slot(k);
      if (!e.item) continue;
      if (k != n) {
        Entry& to = Slot(n);
        to.item.emplace(std::move(*e.item));
        to.okAfter = e.okAfter;
        to.hash = e.hash;
        e.item.reset();
      }
      ++n;
    }
    count_ = n;
    holes_ = 0;
    Rehash(live_);
  }

  // A fresh table for n entries, a quarter to half full, without the stale
  // buckets.
  void Rehash(uint64_t n) {
    const uint64_t cap = std::max<uint64_t>(16, std::bit_ceil(n * 2));
    table_ = std::make_unique<Bucket[]>(cap);
    mask_ = static_cast<uint32_t>(cap - 1);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
    used_ = 0;
    rehashedAt_ = head_;
    for (uint32_t k = 0; k < count_; ++k)
      if (Slot(k).item) Insert(Slot(k).hash, head_ + k);
    hintShift_.store(shift_, std::memory_order_relaxed);
    hint_.store(table_.get(), std::memory_order_relaxed);
  }

  void Resize(uint32_t cap) {
    auto next = std::make_unique<Entry[]>(cap);
    for (uint32_t k = 0; k < count_; ++k) {
      Entry& e = Slot(k);
      if (e.item) next[k].item.emplace(std::move(*e.item));
      next[k].okAfter = e.okAfter;
      next[k].hash = e.hash;
    }
    ring_ = std::move(next);
    ringMask_ = cap - 1;
    start_ = 0;
  }

  static constexpr uint64_t kKeepTable = uint64_t{1} << 16;  // 512 KiB
  static constexpr uint32_t kKeepRing = 1024;

  // Every call: one cache line. The ring holds count_ slots from start_,
  // fewer than 2^31 (buckets keep 32 bits of a sequence number); its size
  // and the table's are powers of two.
  std::unique_ptr<Entry[]> ring_;
  uint32_t ringMask_ = 0, start_ = 0, count_ = 0, live_ = 0;
  uint64_t head_ = 0;  // sequence number of the oldest slot
  std::unique_ptr<Bucket[]> table_;
  uint32_t mask_ = 0;
  uint32_t used_ = 0;  // buckets not empty, stale ones included
  unsigned shift_ = 63;
  uint32_t holes_ = 0;
  // Now and then.
  uint64_t rehashedAt_ = 0;
  // Read without the lock: on a line of their own, away from the fields
  // every locked call writes.
  alignas(64) std::atomic<const Bucket*> hint_{nullptr};
  std::atomic<unsigned> hintShift_{63};
  char pad_[64 - sizeof(std::atomic<const Bucket*>) - sizeof(std::atomic<unsigned>)];
};

}  // namespace queuex::detail
