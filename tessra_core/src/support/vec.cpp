#include "tessra_core/vec.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>

namespace tessra_core::detail {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Recently freed mappings, kept resident for the next array of the same
// mapped length. A model allocates the same activation shapes at every step;
// handing their pages back and faulting them in again (the kernel zeroes
// every page) costs as much memory traffic as the operation itself.
class FreedMappings {
 public:
  void* take(std::size_t len) {
    std::lock_guard lock(mu_);
    for (Entry& e : entries_) {
      if (e.p != nullptr && e.len == len) {
        void* p = e.p;
        e = Entry{};
        cached_bytes_ -= len;
        return p;
      }
    }
    return nullptr;
  }

  // Keeps the mapping, or unmaps it (or an older one) to stay within bounds.
  void give(void* p, std::size_t len) {
    if (len > kMaxCachedBytes) {
      ::munmap(p, len);
      return;
    }
    std::lock_guard lock(mu_);
    while (cached_bytes_ + len > kMaxCachedBytes || full()) evict_oldest();
    for (Entry& e : entries_) {
      if (e.p == nullptr) {
        e = Entry{p, len, ++clock_};
        cached_bytes_ += len;
        return;
      }
    }
  }

 private:
  static constexpr std::size_t kMaxCachedBytes = std::size_t{256} << 20;
  struct Entry {
    void* p = nullptr;
    std::size_t len = 0;
    uint64_t stamp = 0;
  };

  bool full() const {
    for (const Entry& e : entries_) {
      if (e.p == nullptr) return false;
    }
    return true;
  }
  void evict_oldest() {
    Entry* oldest = nullptr;
    for (Entry& e : entries_) {
      if (e.p != nullptr && (oldest == nullptr || e.stamp < oldest->stamp)) oldest = &e;
    }
    ::munmap(oldest->p, oldest->len);
    cached_bytes_ -= oldest->len;
    *oldest = Entry{};
  }

  std::mutex mu_;
  std::array<Entry, 16> entries_{};
  std::size_t cached_bytes_ = 0;
  uint64_t clock_ = 0;
};

FreedMappings& freed_mappings() {
  // Never destroyed: arrays may be freed by other static destructors.
  static FreedMappings* cache = new FreedMappings();
  return *cache;
}

}  // namespace

void* alloc_large_array(std::size_t bytes) {
  const std::size_t len = round_up(bytes, kHugePage);
  if (len < bytes || len + kHugePage < len) throw std::bad_alloc();
  if (void* p = freed_mappings().take(len)) return p;
  // Over-map by one huge page so that the array can start on a 2 MiB
  // boundary, then give the unused head and tail back.
  void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = round_up(base, kHugePage);
  if (start > base) ::munmap(raw, start - base);
  const std::size_t tail = base + len + kHugePage - (start + len);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(start + len), tail);
  // Advice only: without transparent huge pages the mapping still works.
  ::madvise(reinterpret_cast<void*>(start), len, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

void free_large_array(void* p, std::size_t bytes) noexcept {
  freed_mappings().give(p, round_up(bytes, kHugePage));
}

}  // namespace tessra_core::detail
