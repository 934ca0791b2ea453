#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "corrin_quant/utils.h"

namespace corrin_quant {

namespace {

struct SipState {
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

// One cache of keys per level; keys are few (one per distinct message), so a
// sorted vector is enough.
struct OnceCache {
  std::mutex mu;
  std::vector<uint64_t> keys;
};

OnceCache& cache_info() {
  static OnceCache c;
  return c;
}
OnceCache& cache_warn() {
  static OnceCache c;
  return c;
}
OnceCache& cache_debug() {
  static OnceCache c;
  return c;
}

// The target's logger: the one the application registered under the target's
// name, else our own on standard error, registered once.
std::shared_ptr<spdlog::logger> target_logger() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const std::string name(kOnceLogTarget);
  if (auto l = spdlog::get(name)) return l;
  try {
    return spdlog::stderr_color_mt(name);
  } catch (const spdlog::spdlog_ex&) {
    // Someone registered it in between: use theirs.
    return spdlog::get(name);
  }
}

void once_log(OnceCache& cache, spdlog::level::level_enum level, std::string_view message) {
  const uint64_t key = once_log_key(message);
  std::lock_guard<std::mutex> lock(cache.mu);
  auto it = std::lower_bound(cache.keys.begin(), cache.keys.end(), key);
  if (it != cache.keys.end() && *it == key) return;
  if (auto logger = target_logger(); logger && logger->should_log(level)) {
    try {
      logger->log(level, "{}", message);
    } catch (...) {
      // A failing sink must not stop the caller; the message is still counted.
    }
  }
  cache.keys.insert(it, key);
}

}  // namespace

uint64_t once_log_key(std::string_view message) {
  SipState s;
  const std::size_t len = message.size() + 1;  // the text, then 0xFF
  auto byte_at = [&](std::size_t i) -> uint64_t {
    return i < message.size() ? static_cast<uint8_t>(message[i]) : 0xFFu;
  };
  const std::size_t whole = len / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    for (std::size_t k = 0; k < 8; ++k) m |= byte_at(i + k) << (8 * k);
    s.compress(m);
  }
  uint64_t last = static_cast<uint64_t>(len & 0xFF) << 56;
  for (std::size_t k = 0; whole + k < len; ++k) last |= byte_at(whole + k) << (8 * k);
  s.compress(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

void once_log_info(std::string_view message) {
  once_log(cache_info(), spdlog::level::info, message);
}
void once_log_warn(std::string_view message) {
  once_log(cache_warn(), spdlog::level::warn, message);
}
void once_log_debug(std::string_view message) {
  once_log(cache_debug(), spdlog::level::debug, message);
}

}  // namespace corrin_quant
