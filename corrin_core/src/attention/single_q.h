// Decode attention: one query position per sequence against every cached key.
//
// Without mask and soft cap (the decode steps of every model), f16 and f32
// take the split path: query heads sharing a key-value head go together, the
// keys are cut into splits, each (group, split) pair is a work item on the
// tensor library's barrier pool producing an un-normalised partial, and the
// calling thread merges the partials by log-sum-exp rescaling. A work item
// reads every key and value row once for all heads of its group: through the
// table's fused decode routine where it has one (blocks of keys scored,
// softmaxed and summed with the accumulators in registers), else through its
// score and value group routines. Without pool workers there is one split
// per group and everything runs on the calling thread. Everything else
// (bf16, a mask, a soft cap) takes the per-row path on the attention pool,
// one online softmax per output row.
#pragma once

#include <cstddef>
#include <span>

#include "attention/kernel_args.h"
#include "attention/simd/simd_ops.h"
#include "tessra_core/tensor.h"

namespace corrin_core::attention::cpu::single_q {

// Decode geometry, fixed per call.
struct DecodeDims {
  std::size_t num_heads;
  std::size_t head_dim;
  std::size_t v_head_dim;
  std::size_t kv_len;
  std::size_t n_rep_k;
  std::size_t n_rep_v;
};

// The (B, H, 1, D) output in T. Requires q's length 1 and the shape facts of
// check_kernel_args. T: bf16, f16, float.
template <class T>
[[nodiscard]] Result<tessra_core::Tensor> run(const AttnKernelArgs<T>& args);
// As run, into `out`: B * H * D elements, row (b, h) at (b * H + h) * D.
// Without a mask or soft cap it allocates nothing once the calling thread's
// scratch has grown to the call's size.
template <class T>
void run_into(const AttnKernelArgs<T>& args, T* out);

// Attends output rows row0 .. row0 + group - 1 (one batch entry, one key and
// one value head) over keys [start, end), into `partial`: group runs of
// D + 2 floats (accumulator, running maximum, running sum), zero on entry.
// T: f16, float.
template <class T>
void compute_group_range(const AttnKernelArgs<T>& args, const DecodeDims& dims, std::size_t row0,
                         std::size_t group, std::size_t start, std::size_t end,
                         std::span<float> partial, const simd::SimdOps& ops);

// The number of query heads processed together on the split path.
std::size_t group_size(std::size_t heads, std::size_t n_rep_k, std::size_t n_rep_v);
// The number of splits for G groups, L keys and W pool workers.
std::size_t split_count(std::size_t groups, std::size_t kv_len, std::size_t workers);

}  // namespace corrin_core::attention::cpu::single_q
