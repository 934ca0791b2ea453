// Text -> id lookup for a model's vocabulary: an open-addressing table of
// ids whose texts live in the model's own token list. Built once, then
// read-only; a fraction of the memory and cache misses of a node-based map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

inline uint64_t hash_bytes(std::string_view s) {
  constexpr uint64_t k = 0x9E3779B97F4A7C15ULL;
  uint64_t h = s.size() * k;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * k;
    h ^= h >> 29;
  }
  uint64_t w = 0;
  if (s.size() > i) std::memcpy(&w, s.data() + i, s.size() - i);
  h = (h ^ w) * k;
  h ^= h >> 32;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

class StringIndex {
 public:
  static constexpr uint32_t kNone = ~uint32_t{0};

  // `texts` must outlive the index and not move.
  void reset(const std::vector<std::string>* texts, std::size_t expected) {
    texts_ = texts;
    std::size_t cap = 16;
    while (cap < expected + expected / 2) cap <<= 1;
    slots_.assign(cap, Slot{0, kNone});
    mask_ = cap - 1;
  }
  // Points the text of `id` at `id`, replacing an earlier id with that text.
  void put(uint32_t id) {
    const std::string_view s = (*texts_)[id];
    const uint64_t h = hash_bytes(s);
    std::size_t i = h & mask_;
    while (slots_[i].id != kNone && !(slots_[i].tag == static_cast<uint32_t>(h >> 32) && (*texts_)[slots_[i].id] == s))
      i = (i + 1) & mask_;
    slots_[i] = Slot{static_cast<uint32_t>(h >> 32), id};
  }
  // The id of `s`, or kNone.
  uint32_t find(std::string_view s) const {
    if (slots_.empty()) return kNone;
    const uint64_t h = hash_bytes(s);
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.id == kNone) return kNone;
      if (slot.tag == tag && (*texts_)[slot.id] == s) return slot.id;
    }
  }

 private:
  struct Slot {
    uint32_t tag, id;
  };
  const std::vector<std::string>* texts_ = nullptr;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace tokenizers
