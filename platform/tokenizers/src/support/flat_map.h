// A fixed-size open-addressing hash table from 64-bit keys to 64-bit values,
// for the hot lookups of the models (merge ranks, byte trie edges). Filled
// once, then read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tokenizers {

class FlatMap64 {
 public:
  static constexpr uint64_t kEmpty = ~uint64_t{0};

  void reserve(std::size_t n) {
    std::size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    slots_.assign(cap, Slot{kEmpty, 0});
    mask_ = cap - 1;
    size_ = 0;
  }
  // Inserts or overwrites. `key` must not be kEmpty. Grows as needed.
  void put(uint64_t key, uint64_t value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = hash(key) & mask_;
    while (slots_[i].key != kEmpty && slots_[i].key != key) i = (i + 1) & mask_;
    if (slots_[i].key == kEmpty) ++size_;
    slots_[i] = Slot{key, value};
  }
  // The value of `key`, or kEmpty.
  uint64_t get(uint64_t key) const {
    if (slots_.empty()) return kEmpty;
    std::size_t i = hash(key) & mask_;
    while (true) {
      const Slot& s = slots_[i];
      if (s.key == key) return s.value;
      if (s.key == kEmpty) return kEmpty;
      i = (i + 1) & mask_;
    }
  }
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    uint64_t key, value;
  };
  static std::size_t hash(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<std::size_t>(k);
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    reserve(old.empty() ? 8 : old.size());
    for (const Slot& s : old)
      if (s.key != kEmpty) put(s.key, s.value);
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0, size_ = 0;
};

}  // namespace tokenizers
