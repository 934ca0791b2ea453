#include "engine/logger.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <system_error>
#include <thread>

#include "utils/log_target.h"

namespace corrin_core::engine {

namespace {
spdlog::logger& log() {
  static const auto logger = utils::log_target("corrin_core::engine::logger");
  return *logger;
}
}  // namespace

Result<std::shared_ptr<IntervalLogger>> IntervalLogger::create(
    std::chrono::nanoseconds interval,
    std::optional<std::pair<SharedCount, SharedCount>> encoder_cache_counters) {
  std::shared_ptr<IntervalLogger> logger(new IntervalLogger());
  logger->encoder_ = std::move(encoder_cache_counters);
  // The thread keeps its own reference: it runs for the rest of the process.
  try {
    std::thread([logger, interval] {
      const double secs = static_cast<double>(interval.count()) / 1e9;
      for (;;) {
        std::this_thread::sleep_for(interval);
        if (auto line = logger->tick(secs)) log().info("{}", *line);
      }
    }).detach();
  } catch (const std::system_error&) {
    return tl::unexpected(Error::msg("failed to spawn thread"));
  }
  return logger;
}

void IntervalLogger::reset() const {
  counters_.scheduler.prefix_cache_hits->store(0, std::memory_order_relaxed);
  counters_.tokens_processed->store(0, std::memory_order_relaxed);
  counters_.total_new_seqs->store(0, std::memory_order_relaxed);
  counters_.scheduler.num_running->store(0, std::memory_order_relaxed);
  counters_.scheduler.num_waiting->store(0, std::memory_order_relaxed);
  if (encoder_) {
    encoder_->first->store(0, std::memory_order_relaxed);
    encoder_->second->store(0, std::memory_order_relaxed);
  }
}

std::optional<std::string> IntervalLogger::tick(double interval_secs) const {
  if (!counters_.enabled->load(std::memory_order_relaxed)) return std::nullopt;
  const std::size_t new_seqs = counters_.total_new_seqs->load(std::memory_order_relaxed);
  const std::size_t hits = counters_.scheduler.prefix_cache_hits->load(std::memory_order_relaxed);
  const std::size_t tokens = counters_.tokens_processed->exchange(0, std::memory_order_relaxed);
  const std::size_t running = counters_.scheduler.num_running->load(std::memory_order_relaxed);
  const std::size_t waiting = counters_.scheduler.num_waiting->load(std::memory_order_relaxed);
  if (new_seqs == 0 || tokens == 0) return std::nullopt;
  std::string encoder_part;
  if (encoder_) {
    const std::size_t eh = encoder_->first->load(std::memory_order_relaxed);
    const std::size_t em = encoder_->second->load(std::memory_order_relaxed);
    if (eh + em != 0)
      encoder_part = fmt::format(", Encoder cache hitrate {:.2f}%",
                                 static_cast<double>(eh) * 100.0 / static_cast<double>(eh + em));
  }
  const double throughput = static_cast<double>(tokens) / interval_secs;
  const double hit_rate = static_cast<double>(hits) * 100.0 / static_cast<double>(new_seqs);
  return fmt::format("Throughput (T/s) {:.2f}, Prefix cache hitrate {:.2f}%{}, {} running, {} waiting",
                     throughput, hit_rate, encoder_part, running, waiting);
}

}  // namespace corrin_core::engine
