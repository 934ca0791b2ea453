#include "quantized/repack.h"

#include <algorithm>
#include <string>
#include <vector>

#include "tessra_core/barrier_pool.h"
#include "tessra_core/cpu/cpu_features.h"
#include "tessra_core/quantized/quantized.h"
#include "tessra_core/result.h"

namespace tessra_core {

// ---------------------------------------------------------------------------
// Cache

const PackedX86& PackedCache::packed(GgmlDType dtype, const QuantizedType& storage,
                                     std::size_t n, std::size_t k) {
  if (!packed_ready_.load(std::memory_order_acquire)) {
    std::call_once(packed_once_, [&] {
      packed_.emplace(pack(dtype, storage, n, k));
      // The products read the tiles from now on: the file's copy of the
      // bytes need not stay resident beside them.
      storage.release_source_pages();
      packs_made_.fetch_add(1);
      packed_ready_.store(true, std::memory_order_release);
    });
  }
  return *packed_;
}

const Vec<TileQ4KAmx>& PackedCache::amx_tiles(const QuantizedType& storage, std::size_t n,
                                              std::size_t k) {
  if (!amx_ready_.load(std::memory_order_acquire)) {
    std::call_once(amx_once_, [&] {
      amx_.emplace(pack_q4k_amx(storage, n, k));
      storage.release_source_pages();
      packs_made_.fetch_add(1);
      amx_ready_.store(true, std::memory_order_release);
    });
  }
  return *amx_;
}

const PackedX86* PackedCache::packed_if_ready() const {
  return packed_ready_.load(std::memory_order_acquire) ? &*packed_ : nullptr;
}

const Vec<TileQ4KAmx>* PackedCache::amx_tiles_if_ready() const {
  return amx_ready_.load(std::memory_order_acquire) ? &*amx_ : nullptr;
}

// ---------------------------------------------------------------------------
// Gate and drivers

bool select_repacked(std::optional<X86Level> lvl, GgmlDType dtype, std::size_t k,
                     std::size_t n) {
  if (!lvl) return false;
  if (k % QK_K != 0 || n % 16 != 0) return false;
  switch (dtype) {
    case GgmlDType::Q4K:
    case GgmlDType::Q6K:
      return true;
    default:
      // Q8_0 belongs to the VNNI levels, whose kernels this build lacks.
      return false;
  }
}

Vec<BlockQ8K> quantize_lhs(std::span<const float> lhs, std::size_t m, std::size_t k) {
  if (k % QK_K != 0) throw Panic("quantize_lhs: k is not a multiple of 256");
  const std::size_t kb = k / QK_K;
  std::size_t count;
  if (__builtin_mul_overflow(m, kb, &count)) throw Panic("capacity overflow");
  Vec<BlockQ8K> blocks(count);
  const auto rows = [&](std::size_t start, std::size_t end) {
    for (std::size_t r = start; r < end; ++r) {
      if (r * k > lhs.size() || lhs.size() - r * k < k) {
        throw Panic("index out of range: activation row " + std::to_string(r));
      }
      GgmlType<BlockQ8K>::from_float(lhs.subspan(r * k, k),
                                     std::span<BlockQ8K>(blocks).subspan(r * kb, kb));
    }
  };
  // A single row (decoding) is one task: waking the pool for it would only
  // add a round trip.
  if (m == 1) {
    rows(0, 1);
  } else {
    barrier_pool().execute_chunked(m, rows);
  }
  return blocks;
}

void matmul_tiles(UnitKernel kernel, const PackedX86& packed, std::span<const BlockQ8K> lhs,
                  std::size_t m, std::size_t k, std::size_t n, std::span<float> dst) {
  const std::size_t kb = k / QK_K;
  const std::size_t units = (m + 3) / 4;
  const std::size_t tasks = units * (n / 16);
  barrier_pool().execute_chunked(tasks, [&](std::size_t start, std::size_t end) {
    for (std::size_t t = start; t < end; ++t) {
      const std::size_t g = t / units;
      const std::size_t row0 = 4 * (t % units);
      matmul_unit(kernel, packed, lhs, kb, g, row0, std::min<std::size_t>(4, m - row0), dst, n);
    }
  });
}

bool try_matmul_f32_with(std::optional<X86Level> lvl, UnitKernel kernel,
                         const QuantizedType& storage, PackedCache& cache, Mkn mkn,
                         std::span<const float> lhs, std::span<float> dst) {
  const auto [m, k, n] = mkn;
  if (!select_repacked(lvl, storage.dtype(), k, n)) return false;
  // Short buffers decline rather than read or write past their ends.
  unsigned __int128 need_lhs = static_cast<unsigned __int128>(m) * k;
  unsigned __int128 need_dst = static_cast<unsigned __int128>(m) * n;
  if (need_lhs > lhs.size() || need_dst > dst.size()) return false;
  if (m == 0 || n == 0) return true;
  // The AMX road is not built: the tile road serves every batch size.
  const Vec<BlockQ8K> blocks = quantize_lhs(lhs, m, k);
  const PackedX86& packed = cache.packed(storage.dtype(), storage, n, k);
  matmul_tiles(kernel, packed, blocks, m, k, n, dst);
  return true;
}

UnitKernel unit_kernel_for(std::optional<X86Level> lvl) {
  // The AVX-512 VNNI level runs its own unit; the others run the AVX2 unit
  // until the AVX-VNNI unit exists (all give the same bits). The AVX-VNNI
  // level does not itself promise FMA.
  const CpuFeatures& f = cpu_features_cell();
  if (lvl == X86Level::Avx512Vnni && f.avx512f && f.avx512bw && f.avx512vl &&
      f.avx512vnni && f.fma) {
    return UnitKernel::Avx512Vnni;
  }
  return lvl && f.avx2 && f.fma ? UnitKernel::Avx2 : UnitKernel::Portable;
}

bool try_matmul_f32(const QuantizedType& storage, PackedCache& cache, Mkn mkn,
                    std::span<const float> lhs, std::span<float> dst) {
  const std::optional<X86Level> lvl = level();
  return try_matmul_f32_with(lvl, unit_kernel_for(lvl), storage, cache, mkn, lhs, dst);
}

void gemv_fused(UnitKernel kernel, std::span<const FusedWeight> weights,
                std::span<const BlockQ8K> lhs, std::size_t m, std::size_t k,
                std::span<const std::span<float>> outputs) {
  if (outputs.size() < weights.size()) throw Panic("gemv_fused: fewer outputs than weights");
  const std::size_t units = (m + 3) / 4;
  // The first task of each weight; the last entry is the total.
  std::vector<std::size_t> first(weights.size() + 1, 0);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const std::size_t n = weights[i].n;
    if (n % 16 != 0) throw Panic("gemv_fused: n is not a multiple of 16");
    unsigned __int128 need = static_cast<unsigned __int128>(m) * n;
    if (need > outputs[i].size()) throw Panic("gemv_fused: an output is shorter than m x n");
    first[i + 1] = first[i] + units * (n / 16);
  }
  const std::size_t kb = k / QK_K;
  barrier_pool().execute_chunked(first.back(), [&](std::size_t start, std::size_t end) {
    for (std::size_t t = start; t < end; ++t) {
      // The last weight whose first task is at most t.
      const auto after = std::upper_bound(first.begin(), first.end() - 1, t);
      const std::size_t i = static_cast<std::size_t>(after - first.begin()) - 1;
      const std::size_t l = t - first[i];
      const std::size_t g = l / units;
      const std::size_t row0 = 4 * (l % units);
      const std::size_t rows = std::min<std::size_t>(4, m - row0);
      matmul_unit(kernel, *weights[i].packed, lhs, kb, g, row0, rows, outputs[i], weights[i].n);
      if (const float* b = weights[i].bias) {
        for (std::size_t r = row0; r < row0 + rows; ++r) {
          float* y = outputs[i].data() + r * weights[i].n + 16 * g;
          for (std::size_t c = 0; c < 16; ++c) y[c] += b[16 * g + c];
        }
      }
    }
  });
}

}  // namespace tessra_core
