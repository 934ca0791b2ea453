// The repacked matrix product road (x86): the per-tensor cache of repacked
// weights and the drivers that run a product over them.
//
// A product dst (m x n) = lhs (m x k) x W^T with a quantized weight W (n rows
// of k values) may take this road when a kernel level exists (repack_x86.h),
// k is a multiple of 256, n a multiple of 16, and W is Q4K or Q6K (Q8_0 waits
// for the VNNI kernels). The activation rows are quantized once into Q8K
// blocks, the weight is repacked once into sixteen-row tiles kept in the
// tensor's PackedCache, and units of up to 4 rows by 16 columns run on the
// process-wide barrier pool. When the road declines, the caller runs the
// storage's own matmul_t.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>

#include "tessra_core/quantized/k_quants.h"
#include "tessra_core/quantized/qstorage.h"
#include "quantized/repack_x86.h"
#include "tessra_core/vec.h"

namespace tessra_core {

// The repacked copies of one quantized tensor, owned by the tensor (shared by
// all its owners) and freed with it. Each copy is made at most once, by the
// first product that needs it, on that product's thread; products of other
// threads asking at the same time wait for it, later ones read it without a
// lock. Nothing ever empties or rebuilds a copy (weights do not change after
// loading). Thread-safe.
class PackedCache {
 public:
  PackedCache() = default;
  PackedCache(const PackedCache&) = delete;
  PackedCache& operator=(const PackedCache&) = delete;

  // The tile copy, packed on the first call with these arguments (later calls
  // return the stored copy whatever their arguments).
  const PackedX86& packed(GgmlDType dtype, const QuantizedType& storage, std::size_t n,
                          std::size_t k);
  // The AMX copy of a Q4K weight, with the same rule.
  const Vec<TileQ4KAmx>& amx_tiles(const QuantizedType& storage, std::size_t n, std::size_t k);

  // The stored copies, or null while they have not been made.
  const PackedX86* packed_if_ready() const;
  const Vec<TileQ4KAmx>* amx_tiles_if_ready() const;
  // How many times this cache has run a packing routine (for tests and
  // diagnostics: at most one per copy).
  std::size_t packs_made() const { return packs_made_.load(); }

 private:
  std::once_flag packed_once_;
  std::once_flag amx_once_;
  std::atomic<bool> packed_ready_{false};
  std::atomic<bool> amx_ready_{false};
  std::atomic<std::size_t> packs_made_{0};
  std::optional<PackedX86> packed_;
  std::optional<Vec<TileQ4KAmx>> amx_;
};

// Which road a product takes (the gate, in order): no kernel level -> false;
// k not a multiple of 256 or n not a multiple of 16 -> false; Q4K and Q6K
// pass; Q8_0 needs a VNNI kernel, none of which is built -> false; every other
// type -> false.
bool select_repacked(std::optional<X86Level> lvl, GgmlDType dtype, std::size_t k, std::size_t n);

// The product over repacked tiles. True: dst holds the m x n product (every
// value overwritten). False: the road declined (the gate, or lhs shorter than
// m x k, or dst shorter than m x n) before computing or allocating anything,
// and dst is untouched. m = 0 or n = 0 answers true and writes nothing; k = 0
// writes zeros. Never reports an error. Safe to call from several threads at
// once (the cache serialises the first packing).
[[nodiscard]] bool try_matmul_f32(const QuantizedType& storage, PackedCache& cache, Mkn mkn,
                                  std::span<const float> lhs, std::span<float> dst);

// The same with an explicit level and unit kernel family, for the tests that
// compare kernels (try_matmul_f32 passes level() and the family of that level).
[[nodiscard]] bool try_matmul_f32_with(std::optional<X86Level> lvl, UnitKernel kernel,
                                       const QuantizedType& storage, PackedCache& cache, Mkn mkn,
                                       std::span<const float> lhs, std::span<float> dst);

// m (k / 256) Q8K blocks, row-major: row r's values r k .. r k + k - 1 through
// BlockQ8K's from_float, one barrier-pool task per row. Requires k to be a
// multiple of 256 and lhs to hold m x k values (Panic otherwise).
Vec<BlockQ8K> quantize_lhs(std::span<const float> lhs, std::size_t m, std::size_t k);

// Runs every unit of the product on the barrier pool: task t covers column
// group t / ceil(m / 4) and row unit t mod ceil(m / 4), so consecutive tasks
// reuse the same tiles. dst must hold m x n values.
void matmul_tiles(UnitKernel kernel, const PackedX86& packed, std::span<const BlockQ8K> lhs,
                  std::size_t m, std::size_t k, std::size_t n, std::span<float> dst);

// The unit family that serves a kernel level on this processor: the AVX-512
// VNNI unit at that level when the processor has its instructions, else the
// AVX2 unit when it has AVX2 and FMA (every level's units give the same bits;
// the AVX-VNNI unit is not built), the portable unit otherwise.
UnitKernel unit_kernel_for(std::optional<X86Level> lvl);

// One weight of a fused product: its repacked copy, its row count n, and
// optionally n bias values added to every output row.
struct FusedWeight {
  const PackedX86* packed;
  std::size_t n;
  const float* bias = nullptr;
};

// The products of several weights that share one set of quantized activations
// (m rows of k / 256 blocks), as one task list on the barrier pool:
// outputs[i] receives the m x n_i product of weight i, row-major. Tasks are
// numbered weight after weight, each weight's (n_i / 16) ceil(m / 4) tasks
// walking its column groups as matmul_tiles does. A weight's bias is added by
// the task that wrote the columns (each value rounded once, after the
// product, as a separate addition would). There must be at least as
// many outputs as weights, each holding m x n_i values, and every n_i a
// multiple of 16 (Panic otherwise).
void gemv_fused(UnitKernel kernel, std::span<const FusedWeight> weights,
                std::span<const BlockQ8K> lhs, std::size_t m, std::size_t k,
                std::span<const std::span<float>> outputs);

}  // namespace tessra_core
