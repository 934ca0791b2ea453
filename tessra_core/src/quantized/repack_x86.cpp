#include "quantized/repack_x86.h"

#include <cmath>
#include <cstring>
#include <string>

#include "tessra_core/barrier_pool.h"
#include "tessra_core/cpu/cpu_features.h"
#include "tessra_core/quantized/quantized.h"
#include "tessra_core/result.h"
#include "support/env.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tessra_core {

// ---------------------------------------------------------------------------
// Kernel level

std::string_view to_string(X86Level level) {
  switch (level) {
    case X86Level::Avx512Vnni:
      return "Avx512Vnni";
    case X86Level::AvxVnni:
      return "AvxVnni";
    case X86Level::Avx2:
      return "Avx2";
  }
  return "?";
}

bool env_override_set(std::optional<std::string_view> value) { return value && *value == "1"; }

std::optional<X86Level> select_x86_level(const X86LevelInputs& in) {
  const auto rule_a = [&]() -> std::optional<X86Level> {
    if (in.avx2 && in.fma) return X86Level::Avx2;
    return std::nullopt;
  };
  const auto rule_b = [&]() -> std::optional<X86Level> {
    if (in.avx2) return X86Level::AvxVnni;
    return rule_a();
  };
  if (in.force_avx2) return rule_a();
  if (in.force_avxvnni) return in.avx_vnni ? rule_b() : rule_a();
  if (in.avx512f && in.avx512bw && in.avx512vnni) return X86Level::Avx512Vnni;
  if (in.avx_vnni) return rule_b();
  return rule_a();
}

X86LevelInputs current_x86_level_inputs() {
  const CpuFeatures& f = cpu_features_cell();
  const CpuidReport r = read_cpuid_report();
  // AVX-VNNI: CPUID.(EAX=7, ECX=1):EAX bit 4, usable only with the XMM and
  // YMM register state enabled by the operating system.
  const bool ymm_state = (r.xcr0 & 0x6) == 0x6;
  X86LevelInputs in;
  in.avx2 = f.avx2;
  in.fma = f.fma;
  in.avx512f = f.avx512f;
  in.avx512bw = f.avx512bw;
  in.avx512vnni = f.avx512vnni;
  in.avx_vnni = r.max_basic_leaf >= 7 && ((r.leaf7_1_eax >> 4) & 1u) != 0 && ymm_state;
  // Both variables are read whichever decides.
  const std::optional<std::string> a = read_env_var(kForceAvx2Var);
  const std::optional<std::string> b = read_env_var(kForceAvxVnniVar);
  in.force_avx2 = env_override_set(a ? std::optional<std::string_view>(*a) : std::nullopt);
  in.force_avxvnni = env_override_set(b ? std::optional<std::string_view>(*b) : std::nullopt);
  return in;
}

std::optional<X86Level> level() {
  static const std::optional<X86Level> cell = select_x86_level(current_x86_level_inputs());
  return cell;
}

bool amx_available_for(std::optional<X86Level> lvl, uint32_t leaf7_edx,
                       bool (*request_permission)()) {
  if (lvl != X86Level::Avx512Vnni) return false;
  const bool tile = ((leaf7_edx >> 24) & 1u) != 0;
  const bool int8 = ((leaf7_edx >> 25) & 1u) != 0;
  if (!tile || !int8) return false;
  return request_permission();
}

bool request_amx_permission() {
#if defined(__linux__) && defined(__x86_64__)
  constexpr long kArchReqXcompPerm = 0x1023;
  constexpr long kXfeatureXtiledata = 18;
  return syscall(158 /* arch_prctl */, kArchReqXcompPerm, kXfeatureXtiledata) == 0;
#else
  return false;
#endif
}

namespace {
uint32_t cpuid_leaf7_edx() {
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return 0;
  __cpuid_count(7, 0, a, b, c, d);
  return d;
#else
  return 0;
#endif
}
}  // namespace

bool amx_available() {
  // The level is asked first so that no CPUID or system call happens below it.
  static const bool ok = [] {
    const std::optional<X86Level> lvl = level();
    if (lvl != X86Level::Avx512Vnni) return false;
    return amx_available_for(lvl, cpuid_leaf7_edx(), &request_amx_permission);
  }();
  return ok;
}

// ---------------------------------------------------------------------------
// Packing

namespace {

// The 256 values of a Q4K block in natural order, with the decoded 6-bit
// scale and minimum levels of its eight sub-blocks.
struct Q4KValues {
  uint8_t v[256];
  uint8_t sc[8];
  uint8_t mn[8];
};

Q4KValues decode_q4k(const BlockQ4K& b) {
  Q4KValues out;
  for (std::size_t c = 0; c < 4; ++c) {
    for (std::size_t l = 0; l < 32; ++l) {
      out.v[64 * c + l] = b.qs[32 * c + l] & 15;
      out.v[64 * c + 32 + l] = b.qs[32 * c + l] >> 4;
    }
  }
  const uint8_t* s = b.scales;
  for (std::size_t j = 0; j < 8; ++j) {
    if (j < 4) {
      out.sc[j] = s[j] & 63;
      out.mn[j] = s[j + 4] & 63;
    } else {
      out.sc[j] = static_cast<uint8_t>((s[j + 4] & 15) | ((s[j - 4] >> 6) << 4));
      out.mn[j] = static_cast<uint8_t>((s[j + 4] >> 4) | ((s[j] >> 6) << 4));
    }
  }
  return out;
}

void fill_q4k_scales(const BlockQ4K& b, const Q4KValues& q, std::size_t lane, TileQ4K& t) {
  t.d[lane] = b.d;
  t.dmin[lane] = b.dmin;
  for (std::size_t j = 0; j < 8; ++j) {
    t.sc[j][lane] = q.sc[j];
    t.mn[j][lane] = q.mn[j];
  }
}

void fill_q4k_scales(const BlockQ4K& b, const Q4KValues& q, std::size_t lane, TileQ4KAmx& t) {
  const float d = b.d.to_f32();
  const float dmin = b.dmin.to_f32();
  for (std::size_t j = 0; j < 8; ++j) {
    t.scales[j][lane] = d * static_cast<float>(q.sc[j]);
    t.mins[j][lane] = dmin * static_cast<float>(q.mn[j]);
  }
}

uint32_t word_of(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return static_cast<uint32_t>(b0) | (static_cast<uint32_t>(b1) << 8) |
         (static_cast<uint32_t>(b2) << 16) | (static_cast<uint32_t>(b3) << 24);
}

[[noreturn]] void unreachable_dtype() {
  throw Panic("internal error: entered unreachable code: select() gates dtypes");
}

template <class Block, class Tile>
Vec<Tile> pack_tiles(const QuantizedType& storage, std::size_t n, std::size_t k,
                     std::size_t block_values) {
  const std::size_t bpr = k / block_values;
  const std::size_t nb = storage.storage_size_in_bytes() / sizeof(Block);
  const std::size_t groups = n / 16;
  std::size_t count;
  std::size_t bytes;
  if (__builtin_mul_overflow(groups, bpr, &count) ||
      __builtin_mul_overflow(count, sizeof(Tile), &bytes)) {
    throw Panic("capacity overflow");
  }
  // Every block the tiles read must exist; checked before the workers start,
  // since a panic must not leave a pool worker.
  if (groups != 0 && bpr != 0 && (16 * groups) * bpr > nb) {
    for (std::size_t g = 0; g < groups; ++g)
      for (std::size_t b = 0; b < bpr; ++b)
        for (std::size_t i = 0; i < 16; ++i) {
          const std::size_t idx = (16 * g + i) * bpr + b;
          if (idx >= nb) {
            throw Panic("index out of range: block " + std::to_string(idx) + " of " +
                        std::to_string(nb));
          }
        }
  }
  Vec<Tile> tiles(count);
  const uint8_t* base = storage.as_ptr();
  // A whole model's weights are packed on their first products, inside the
  // first request: one thread would keep it waiting for seconds (the tiles
  // are fresh memory, so the page faults are spread over the workers too).
  const auto pack_groups = [&](std::size_t start, std::size_t end) {
    for (std::size_t g = start; g < end; ++g) {
      for (std::size_t b = 0; b < bpr; ++b) {
        Tile& t = tiles[g * bpr + b];
        std::memset(static_cast<void*>(&t), 0, sizeof(Tile));
        for (std::size_t i = 0; i < 16; ++i) {
          const std::size_t idx = (16 * g + i) * bpr + b;
          pack_lane(*reinterpret_cast<const Block*>(base + idx * sizeof(Block)), i, t);
        }
      }
    }
  };
  barrier_pool().execute_chunked(groups, pack_groups);
  return tiles;
}

}  // namespace

void pack_lane(const BlockQ4K& b, std::size_t lane, TileQ4K& t) {
  const Q4KValues q = decode_q4k(b);
  fill_q4k_scales(b, q, lane, t);
  for (std::size_t g = 0; g < 16; ++g) {
    for (std::size_t h = 0; h < 2; ++h) {
      const uint8_t* v = q.v + 16 * g + 8 * h;
      t.qs[g][h][lane] = word_of(static_cast<uint8_t>(v[0] + 16 * v[4]),
                                 static_cast<uint8_t>(v[1] + 16 * v[5]),
                                 static_cast<uint8_t>(v[2] + 16 * v[6]),
                                 static_cast<uint8_t>(v[3] + 16 * v[7]));
    }
  }
}

void pack_lane(const BlockQ4K& b, std::size_t lane, TileQ4KAmx& t) {
  const Q4KValues q = decode_q4k(b);
  fill_q4k_scales(b, q, lane, t);
  for (std::size_t w = 0; w < 64; ++w) {
    const uint8_t* v = q.v + 4 * w;
    t.qs[w][lane] = word_of(v[0], v[1], v[2], v[3]);
  }
}

void pack_lane(const BlockQ6K& b, std::size_t lane, TileQ6K& t) {
  uint8_t v[256];
  for (std::size_t h = 0; h < 2; ++h) {
    const uint8_t* L = b.ql + 64 * h;
    const uint8_t* H = b.qh + 32 * h;
    uint8_t* o = v + 128 * h;
    for (std::size_t l = 0; l < 32; ++l) {
      o[l] = static_cast<uint8_t>((L[l] & 15) | ((H[l] & 3) << 4));
      o[32 + l] = static_cast<uint8_t>((L[32 + l] & 15) | (((H[l] >> 2) & 3) << 4));
      o[64 + l] = static_cast<uint8_t>((L[l] >> 4) | (((H[l] >> 4) & 3) << 4));
      o[96 + l] = static_cast<uint8_t>((L[32 + l] >> 4) | (((H[l] >> 6) & 3) << 4));
    }
  }
  t.d[lane] = b.d;
  for (std::size_t j = 0; j < 16; ++j) {
    t.scales[j][lane] = b.scales[j];
    for (std::size_t q = 0; q < 4; ++q) {
      const uint8_t* p = v + 16 * j + 4 * q;
      t.qs[j][q][lane] = word_of(p[0], p[1], p[2], p[3]);
    }
  }
}

void pack_lane(const BlockQ8_0& b, std::size_t lane, TileQ8_0& t) {
  t.d[lane] = b.d;
  for (std::size_t w = 0; w < 8; ++w) {
    uint8_t u[4];
    for (std::size_t i = 0; i < 4; ++i) u[i] = static_cast<uint8_t>(b.qs[4 * w + i]) ^ 0x80u;
    t.qs[w][lane] = word_of(u[0], u[1], u[2], u[3]);
  }
}

GgmlDType PackedX86::dtype() const {
  switch (v.index()) {
    case 0:
      return GgmlDType::Q4K;
    case 1:
      return GgmlDType::Q6K;
    default:
      return GgmlDType::Q8_0;
  }
}

std::size_t PackedX86::size() const {
  return std::visit([](const auto& p) { return p.tiles.size(); }, v);
}

PackedX86 pack(GgmlDType dtype, const QuantizedType& storage, std::size_t n, std::size_t k) {
  switch (dtype) {
    case GgmlDType::Q4K:
      return PackedX86{PackedX86::Q4K{pack_tiles<BlockQ4K, TileQ4K>(storage, n, k, QK_K)}};
    case GgmlDType::Q6K:
      return PackedX86{PackedX86::Q6K{pack_tiles<BlockQ6K, TileQ6K>(storage, n, k, QK_K)}};
    case GgmlDType::Q8_0:
      return PackedX86{PackedX86::Q8_0{pack_tiles<BlockQ8_0, TileQ8_0>(storage, n, k, QK8_0)}};
    default:
      unreachable_dtype();
  }
}

Vec<TileQ4KAmx> pack_q4k_amx(const QuantizedType& storage, std::size_t n, std::size_t k) {
  return pack_tiles<BlockQ4K, TileQ4KAmx>(storage, n, k, QK_K);
}

// ---------------------------------------------------------------------------
// Portable units (the reference every accelerated unit must match bit for bit)

namespace {

using Acc = float[4][16];

int32_t nibble_dot_q4k(const TileQ4K& t, std::size_t j, std::size_t lane, const int8_t* a) {
  int32_t s = 0;
  for (std::size_t gg = 0; gg < 2; ++gg) {
    const std::size_t g = 2 * j + gg;
    for (std::size_t h = 0; h < 2; ++h) {
      const uint32_t w = t.qs[g][h][lane];
      const int8_t* x = a + 16 * g + 8 * h;
      for (std::size_t b = 0; b < 4; ++b) {
        const int32_t byte = static_cast<int32_t>((w >> (8 * b)) & 0xFF);
        s += (byte & 15) * x[b] + (byte >> 4) * x[4 + b];
      }
    }
  }
  return s;
}

void unit_q4k(const TileQ4K* tiles, const BlockQ8K* const* rows, std::size_t nrows,
              std::size_t kb, Acc& acc) {
  for (std::size_t s = 0; s < kb; ++s) {
    const TileQ4K& t = tiles[s];
    for (std::size_t r = 0; r < nrows; ++r) {
      const BlockQ8K& a = rows[r][s];
      for (std::size_t j = 0; j < 8; ++j) {
        const int32_t B = a.bsums[2 * j] + a.bsums[2 * j + 1];
        const float dB = a.d * static_cast<float>(B);
        for (std::size_t i = 0; i < 16; ++i) {
          const int32_t S = nibble_dot_q4k(t, j, i, a.qs);
          const float scale = t.d[i].to_f32() * static_cast<float>(t.sc[j][i]);
          const float min = t.dmin[i].to_f32() * static_cast<float>(t.mn[j][i]);
          acc[r][i] = std::fma(a.d * scale, static_cast<float>(S), acc[r][i]);
          acc[r][i] = std::fma(-min, dB, acc[r][i]);
        }
      }
    }
  }
}

void unit_q6k(const TileQ6K* tiles, const BlockQ8K* const* rows, std::size_t nrows,
              std::size_t kb, Acc& acc) {
  for (std::size_t s = 0; s < kb; ++s) {
    const TileQ6K& t = tiles[s];
    for (std::size_t r = 0; r < nrows; ++r) {
      const BlockQ8K& a = rows[r][s];
      for (std::size_t j = 0; j < 16; ++j) {
        const float bias = 32.0f * static_cast<float>(a.bsums[j]);
        for (std::size_t i = 0; i < 16; ++i) {
          int32_t S = 0;
          for (std::size_t q = 0; q < 4; ++q) {
            const uint32_t w = t.qs[j][q][i];
            for (std::size_t b = 0; b < 4; ++b) {
              S += static_cast<int32_t>((w >> (8 * b)) & 0xFF) * a.qs[16 * j + 4 * q + b];
            }
          }
          const float x = static_cast<float>(S) - bias;
          const float scale = t.d[i].to_f32() * static_cast<float>(t.scales[j][i]);
          acc[r][i] = std::fma(a.d * scale, x, acc[r][i]);
        }
      }
    }
  }
}

void unit_q8_0(const TileQ8_0* tiles, const BlockQ8K* const* rows, std::size_t nrows,
               std::size_t kb, Acc& acc) {
  for (std::size_t s = 0; s < kb; ++s) {
    for (std::size_t r = 0; r < nrows; ++r) {
      const BlockQ8K& a = rows[r][s];
      for (std::size_t q = 0; q < 8; ++q) {
        const TileQ8_0& t = tiles[8 * s + q];
        const float bias = 128.0f * static_cast<float>(a.bsums[2 * q] + a.bsums[2 * q + 1]);
        for (std::size_t i = 0; i < 16; ++i) {
          int32_t S = 0;
          for (std::size_t w = 0; w < 8; ++w) {
            const uint32_t word = t.qs[w][i];
            for (std::size_t b = 0; b < 4; ++b) {
              S += static_cast<int32_t>((word >> (8 * b)) & 0xFF) * a.qs[32 * q + 4 * w + b];
            }
          }
          const float x = static_cast<float>(S) - bias;
          acc[r][i] = std::fma(t.d[i].to_f32() * a.d, x, acc[r][i]);
        }
      }
    }
  }
}

void check_index(bool ok, const char* what) {
  if (!ok) throw Panic(std::string("index out of range: ") + what);
}

}  // namespace

void matmul_unit(UnitKernel kernel, const PackedX86& packed, std::span<const BlockQ8K> lhs,
                 std::size_t kb, std::size_t g, std::size_t row0, std::size_t rows,
                 std::span<float> dst, std::size_t n) {
  check_index(rows <= 4, "unit rows above 4");
  if (rows == 0) return;
  check_index(row0 <= lhs.size() && (row0 + rows) * kb <= lhs.size() && row0 * kb <= lhs.size(),
              "activation rows of the unit");
  check_index(16 * g + 16 <= n && (row0 + rows - 1) * n + 16 * g + 16 <= dst.size(),
              "output of the unit");
  const std::size_t tiles_per_group =
      packed.dtype() == GgmlDType::Q8_0 ? kb * (QK_K / QK8_0) : kb;
  check_index((g + 1) * tiles_per_group <= packed.size(), "tile of the unit");

  const BlockQ8K* first = lhs.data() + row0 * kb;
  float* out = dst.data() + row0 * n + 16 * g;
  if (kernel == UnitKernel::Avx2) {
    if (const auto* p = std::get_if<PackedX86::Q4K>(&packed.v)) {
      avx2::repack_unit_q4k(p->tiles.data() + g * kb, p->tiles.data() + p->tiles.size(), first,
                            kb, rows, out, n);
      return;
    }
    if (const auto* p = std::get_if<PackedX86::Q6K>(&packed.v)) {
      avx2::repack_unit_q6k(p->tiles.data() + g * kb, p->tiles.data() + p->tiles.size(), first,
                            kb, rows, out, n);
      return;
    }
    throw Panic("the AVX2 unit has no Q8_0 kernel");
  }
  if (kernel == UnitKernel::Avx512Vnni) {
    if (const auto* p = std::get_if<PackedX86::Q4K>(&packed.v)) {
      avx512vnni::repack_unit_q4k(p->tiles.data() + g * kb, p->tiles.data() + p->tiles.size(),
                                  first, kb, rows, out, n);
      return;
    }
    if (const auto* p = std::get_if<PackedX86::Q6K>(&packed.v)) {
      avx512vnni::repack_unit_q6k(p->tiles.data() + g * kb, p->tiles.data() + p->tiles.size(),
                                  first, kb, rows, out, n);
      return;
    }
    throw Panic("the AVX-512 VNNI unit has no Q8_0 kernel");
  }

  const BlockQ8K* row_ptrs[4] = {first, first, first, first};
  for (std::size_t r = 0; r < rows; ++r) row_ptrs[r] = first + r * kb;
  Acc acc = {};
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        const auto* tiles = p.tiles.data() + g * tiles_per_group;
        if constexpr (std::is_same_v<P, PackedX86::Q4K>) {
          unit_q4k(tiles, row_ptrs, rows, kb, acc);
        } else if constexpr (std::is_same_v<P, PackedX86::Q6K>) {
          unit_q6k(tiles, row_ptrs, rows, kb, acc);
        } else {
          unit_q8_0(tiles, row_ptrs, rows, kb, acc);
        }
      },
      packed.v);
  for (std::size_t r = 0; r < rows; ++r) {
    std::memcpy(out + r * n, acc[r], sizeof(acc[r]));
  }
}

void matmul_unit_256(const PackedX86& packed, std::span<const BlockQ8K> lhs, std::size_t kb,
                     std::size_t g, std::size_t row0, std::size_t rows, std::span<float> dst,
                     std::size_t n, bool use_vnni) {
  if (use_vnni) throw Panic("the AVX-VNNI unit is not built");
  matmul_unit(UnitKernel::Avx2, packed, lhs, kb, g, row0, rows, dst, n);
}

}  // namespace tessra_core
