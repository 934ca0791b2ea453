// The attention thread pool: one process-wide work-stealing pool for the
// per-row decode path and the bf16 prefill kernel. Its threads confine
// themselves to the tensor library's affinity CPU list (all to the same set).
#pragma once

#include "tessra_core/thread_pool.h"

namespace corrin_core::attention::cpu {

// Created on first use with the tensor library's thread count (the calling
// thread of a loop counts as one); never destroyed. Thread-safe. A pool that
// cannot be built stops the process.
tessra_core::ThreadPool& flash_attn_pool();

}  // namespace corrin_core::attention::cpu
