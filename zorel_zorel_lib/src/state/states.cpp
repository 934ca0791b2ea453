#include "state/states.h"

#include <chrono>
#include <cstdio>
#include <random>

namespace zorel_zorel_lib {

void CloudState::stop() {
  std::lock_guard lock(mutex);
  job_id.reset();
}

void Conversations::switch_to(const fs::path& scope) {
  std::lock_guard lock(mutex_);
  folder_ = scope / "sessions";
  active_.reset();
  unwritten_.clear();
}

fs::path Conversations::folder() const {
  std::lock_guard lock(mutex_);
  return folder_;
}

std::string Conversations::active(bool fresh) {
  std::lock_guard lock(mutex_);
  if (fresh || !active_) {
    active_ = uuid_v7();
    unwritten_.insert(*active_);
  }
  return *active_;
}

void MemoryStore::switch_to(const fs::path& scope) {
  std::lock_guard lock(mutex_);
  folder_ = scope / "memory";
}

fs::path MemoryStore::folder() const {
  std::lock_guard lock(mutex_);
  return folder_;
}

std::string uuid_v7() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::uint64_t r1 = rng(), r2 = rng();
  unsigned char b[16];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  for (int i = 6; i < 16; ++i) b[i] = static_cast<unsigned char>((i < 11 ? r1 : r2) >> (8 * (i % 8)));
  b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0f));
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3f));
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace zorel_zorel_lib
