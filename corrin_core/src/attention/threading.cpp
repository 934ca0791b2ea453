#include "attention/threading.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tessra_core/thread_placement.h"

namespace corrin_core::attention::cpu {
namespace {

void pin_to_affinity_cpus(std::size_t /*thread_index*/) {
  const auto cpus = tessra_core::linux_affinity_cpus();
  if (!cpus) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The set holds CPUs 0..1023; higher numbers cannot be named in it and are
  // left out.
  for (auto cpu : *cpus)
    if (static_cast<std::size_t>(cpu) < CPU_SETSIZE) CPU_SET(cpu, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

}  // namespace

tessra_core::ThreadPool& flash_attn_pool() {
  static tessra_core::ThreadPool* pool = [] {
    try {
      return new tessra_core::ThreadPool(tessra_core::get_num_threads(), pin_to_affinity_cpus);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "failed to build the flash-attention thread pool: %s\n", e.what());
      std::abort();
    }
  }();
  return *pool;
}

}  // namespace corrin_core::attention::cpu
