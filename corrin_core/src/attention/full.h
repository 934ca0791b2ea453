// Prefill attention: every query row of a prompt chunk.
//
// f16 and f32 cut the query rows into blocks of at most 8 rows of one
// (batch, head) pair, one work item each on the tensor library's barrier
// pool; a block goes to the tiled kernel (keys in tiles of 128) unless a soft
// cap is set, and to the untiled kernel when the tiled one declines its mask.
// bf16 runs one online softmax per output row on the attention pool.
// Causality and windows come only from the mask; its rows are classified once
// per call so blocks walk only the keys their rows can see.
#pragma once

#include <cstddef>
#include <vector>

#include "attention/kernel_args.h"
#include "attention/mask.h"
#include "attention/simd/simd_ops.h"
#include "tessra_core/tensor.h"
#include "tessra_core/vec.h"

namespace corrin_core::attention::cpu::full {

// The (B, H, Lq, D) output in T. Requires the shape facts of
// check_kernel_args. T: bf16, f16, float.
template <class T>
[[nodiscard]] Result<tessra_core::Tensor> run(const AttnKernelArgs<T>& args);

// Writes output rows (b, h, q) for q_start <= q < q_end (1 to 8 rows) of the
// (B, H, Lq, D) buffer `out`. Serves every mask. `cache` is given exactly
// when the mask is. T: f16, float.
template <class T>
void compute_full_qblock(const AttnKernelArgs<T>& args, std::size_t b, std::size_t h,
                         std::size_t q_start, std::size_t q_end, T* out, MaskClassCache* cache,
                         const simd::SimdOps& ops);

// The f16 keys of one key-value head widened and transposed (row t holds
// dimension t of every key, `ld` floats apart), filled sixteen keys at a
// time as query blocks need them. One worker keeps it across the query
// blocks and heads it runs in one call, so every head sharing the key head
// reuses the same columns.
struct KeyColumns {
  const void* head = nullptr;  // key 0 of the head; null: nothing held
  std::size_t step = 0;
  std::size_t dim = 0;
  std::size_t len = 0;
  std::size_t ld = 0;
  tessra_core::Vec<float> data;
  std::vector<unsigned char> ready;  // per group of sixteen keys
};

// The same block in tiles of 128 keys; requires a soft cap of 0. Returns
// false, having written nothing, when the mask cannot be read in tiles (no
// dims, last dim below Lkv, a row without offset or running past the data).
// The scratch belongs to the calling worker and keeps its capacity.
template <class T>
bool compute_tiled_qblock(const AttnKernelArgs<T>& args, std::size_t b, std::size_t h,
                          std::size_t q_start, std::size_t q_end, T* out,
                          std::vector<float>& key_scratch, KeyColumns& key_columns,
                          std::vector<float>& query_scratch, MaskClassCache* cache,
                          const simd::SimdOps& ops);

}  // namespace corrin_core::attention::cpu::full
