// The x86 repacked road of the quantized matrix product: the kernel level the
// processor supports, the AMX permission, and the tile layouts into which Q4K,
// Q6K and Q8_0 weights are copied once so that one vector instruction works on
// sixteen output columns at once.
//
// Terms. A weight has n rows (output columns) and k columns (inner
// dimension); column group g is weight rows 16g .. 16g + 15, and lane i of a
// tile is weight row 16g + i. A packed weight is (n / 16) x (k / B) tiles in
// column-group-major order (tile g (k / B) + b packs block b of the sixteen
// rows of group g); the last n mod 16 rows are never packed.
//
// Arithmetic of one unit (up to 4 activation rows by one column group), per
// super-block of 256 inner positions, for activation block a (scale da, levels
// a[], group sums bsums[]) and lane i, in this order:
//   Q4K, sub-block j = 0..7: S = sum of v[32j + t] a[32j + t] (exact),
//     B = bsums[2j] + bsums[2j + 1],
//     acc = fma(da * scale(j, i), float(S), acc),
//     acc = fma(-min(j, i), da * float(B), acc),
//     scale and min the tile's widened scales (see TileQ4K).
//   Q6K, group j = 0..15: S = sum of v[16j + t] a[16j + t] over the unsigned
//     levels, x = float(S) - 32 float(bsums[j]),
//     acc = fma(da * scale(j, i), x, acc), scale as in TileQ6K.
//   Q8_0, block q = 0..7: S = sum of u[t] a[32q + t] over the biased bytes,
//     x = float(S) - 128 float(bsums[2q] + bsums[2q + 1]),
//     acc = fma(f32(d_i) * da, x, acc).
// The integer sums are exact and every float step is one rounding, so every
// kernel that follows this order gives the same bits: the portable unit and
// the AVX2 unit here, and the VNNI levels when they are added.
//
// Kernels compiled for this build: the portable unit (all three block types),
// the AVX2 unit and the AVX-512 VNNI unit (Q4K, Q6K). The AVX-VNNI and AMX
// kernels are not built yet: at the AvxVnni level Q4K and Q6K run the AVX2
// unit (same bits), Q8_0 declines (see select_repacked in repack.h), and the
// AMX road is never taken.
//
// Environment variables (read once per process, on the first level() call;
// each counts only when its value is exactly "1"):
//   CORRIN_FORCE_AVX2     pick Avx2 whatever else the processor offers.
//   CORRIN_FORCE_AVXVNNI  skip Avx512Vnni; a processor with AVX-VNNI then takes
//                         AvxVnni, one without it falls back to the AVX2 rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "tessra_core/half.h"
#include "tessra_core/quantized/ggml_dtype.h"
#include "tessra_core/quantized/k_quants.h"
#include "tessra_core/vec.h"

namespace tessra_core {

class QuantizedType;

// ---------------------------------------------------------------------------
// Kernel level

// The levels in the order detection tries them.
enum class X86Level : uint8_t {
  Avx512Vnni,  // 512-bit registers, AVX-512 VNNI byte dot products
  AvxVnni,     // 256-bit registers, VEX-encoded AVX-VNNI byte dot products
  Avx2,        // 256-bit registers, byte multiply-add pairs then word multiply-add
};

// "Avx512Vnni", "AvxVnni", "Avx2".
std::string_view to_string(X86Level level);

// What level detection looks at.
struct X86LevelInputs {
  bool avx2 = false;
  bool fma = false;
  bool avx512f = false;
  bool avx512vnni = false;
  bool avx512bw = false;
  bool avx_vnni = false;
  bool force_avx2 = false;     // CORRIN_FORCE_AVX2 is set (env_override_set)
  bool force_avxvnni = false;  // CORRIN_FORCE_AVXVNNI is set
};

// True exactly when an override variable's value is the one-character text
// "1" (absent, empty, "0", "true", "1 " and the like are not).
bool env_override_set(std::optional<std::string_view> value);

// The level for these inputs (pure). AVX2 override -> the AVX2 rule; else
// AVX-VNNI override -> AvxVnni with AVX-VNNI and AVX2, else the AVX2 rule (a
// processor without AVX-VNNI cannot run that level's instructions); else
// AVX512F, AVX512BW (the level's byte and word operations) and AVX512_VNNI ->
// Avx512Vnni, AVX-VNNI with AVX2 -> AvxVnni, else the AVX2 rule. The AVX2
// rule: AVX2 and FMA -> Avx2, else none. An override never yields Avx512Vnni.
std::optional<X86Level> select_x86_level(const X86LevelInputs& in);

// The inputs of this process: the feature record, AVX-VNNI from CPUID leaf 7
// sub-leaf 1 (EAX bit 4, with the YMM state enabled), and the two variables.
X86LevelInputs current_x86_level_inputs();

// The process-wide level, detected on the first call (concurrent first callers
// wait) and never changed afterwards. Thread-safe; later calls take no lock.
std::optional<X86Level> level();

// The AMX answer for a level and a processor report (pure apart from the
// request): false unless `lvl` is Avx512Vnni and CPUID leaf 7 EDX has bits 24
// (AMX-TILE) and 25 (AMX-INT8); then whatever `request_permission` answers.
bool amx_available_for(std::optional<X86Level> lvl, uint32_t leaf7_edx,
                       bool (*request_permission)());

// Asks Linux for the AMX tile data state of this process: arch_prctl (system
// call 158) with ARCH_REQ_XCOMP_PERM (0x1023) for state component 18. True
// when the call returns 0. Not on x86-64 Linux: false.
bool request_amx_permission();

// The process-wide AMX answer, computed on the first call (the permission is
// requested at most once; a refusal is final). Thread-safe.
bool amx_available();

// ---------------------------------------------------------------------------
// Tile layouts (byte for byte what the kernels load; little-endian, no gaps)

// Sixteen weight rows of one Q4K super-block. The scales stay in the block's
// own narrow form (a product reads every tile once per token, so their bytes
// count); a kernel widens them per sub-block: the scale of sub-block j, lane
// i, is f32(d[i]) * sc[j][i] and its minimum f32(dmin[i]) * mn[j][i], both
// exact in f32 (an 11-bit significand times a 6-bit level).
struct alignas(64) TileQ4K {
  // Word (group g, half h, lane i) at [g][h][i]; its byte t is
  // v[16g + 8h + t] + 16 v[16g + 8h + 4 + t].
  uint32_t qs[16][2][16];
  f16 d[16];           // lane i's super-block scale
  f16 dmin[16];        // lane i's super-block minimum scale
  uint8_t sc[8][16];   // [j][i] = sc(j) of lane i (0..63)
  uint8_t mn[8][16];   // [j][i] = mn(j) of lane i (0..63)
};

// Sixteen weight rows of one Q6K super-block; the scale of group j, lane i,
// is f32(d[i]) * scales[j][i] (exact in f32, as for Q4K).
struct alignas(64) TileQ6K {
  // Word (group j, quarter q, lane i) at [j][q][i]; its byte t is the
  // unsigned level v[16j + 4q + t] (0..63).
  uint32_t qs[16][4][16];
  int8_t scales[16][16];  // [j][i] = scales[j] of lane i
  f16 d[16];              // lane i's super-block scale
};

// Sixteen weight rows of one Q8_0 block.
struct TileQ8_0 {
  f16 d[16];  // the blocks' scales, unchanged
  // Word (w, lane i) at [w][i]; its byte t is v[4w + t] XOR 0x80 (value + 128).
  uint32_t qs[8][16];
};

// Sixteen weight rows of one Q4K super-block for the AMX unit, its scales
// widened: [j][i] = f32(d) * sc(j) and f32(dmin) * mn(j) of lane i.
struct alignas(64) TileQ4KAmx {
  float scales[8][16];
  float mins[8][16];
  // Word (w, lane i) at [w][i]; its byte t is v[4w + t] (0..15).
  uint32_t qs[64][16];
};

static_assert(sizeof(TileQ4K) == 2368);
static_assert(sizeof(TileQ6K) == 4416);
static_assert(sizeof(TileQ8_0) == 544 && alignof(TileQ8_0) == 4);
static_assert(sizeof(TileQ4KAmx) == 5120);

// A repacked weight: one list of tiles of the weight's block type.
struct PackedX86 {
  struct Q4K {
    Vec<TileQ4K> tiles;
  };
  struct Q6K {
    Vec<TileQ6K> tiles;
  };
  struct Q8_0 {
    Vec<TileQ8_0> tiles;
  };
  std::variant<Q4K, Q6K, Q8_0> v;

  GgmlDType dtype() const;
  // Number of tiles.
  std::size_t size() const;
};

// Packs the storage of a Q4K, Q6K or Q8_0 weight of n rows and k columns
// (k a multiple of the block size): (n / 16) (k / B) tiles read through
// storage.as_ptr() and storage_size_in_bytes(). A storage with fewer blocks
// than the shape needs throws Panic before reading past it; another dtype
// throws Panic ("internal error: entered unreachable code: select() gates
// dtypes"). Thread-safe (reads only).
PackedX86 pack(GgmlDType dtype, const QuantizedType& storage, std::size_t n, std::size_t k);

// The AMX layout of a Q4K weight, with the rules of pack.
Vec<TileQ4KAmx> pack_q4k_amx(const QuantizedType& storage, std::size_t n, std::size_t k);

// Byte-level packing of one block into lane `lane` of a tile (exposed for the
// tests and for pack).
void pack_lane(const BlockQ4K& b, std::size_t lane, TileQ4K& t);
void pack_lane(const BlockQ6K& b, std::size_t lane, TileQ6K& t);
void pack_lane(const BlockQ8_0& b, std::size_t lane, TileQ8_0& t);
void pack_lane(const BlockQ4K& b, std::size_t lane, TileQ4KAmx& t);

// ---------------------------------------------------------------------------
// Units: up to 4 activation rows by one column group

// The kernel family a unit runs on.
enum class UnitKernel : uint8_t {
  Portable,  // plain C++ (the reference)
  Avx2,      // the AVX2 unit; requires AVX2 and FMA, and a Q4K or Q6K weight
  Avx512Vnni,  // the AVX-512 VNNI unit; requires AVX-512 F/BW/VL, VNNI and
               // FMA, and a Q4K or Q6K weight
};

// Computes one unit and stores it: rows row0 .. row0 + rows - 1 of the product
// of `lhs` (m (k / 256) activation blocks, row-major) with column group g of
// `packed`, kb = k / 256 super-blocks, into dst[(row0 + r) n + 16 g + c].
// Index checks on the activation, tile and output ranges throw Panic (the
// drivers never break them). rows 0 stores nothing; kb 0 stores zeros.
void matmul_unit(UnitKernel kernel, const PackedX86& packed, std::span<const BlockQ8K> lhs,
                 std::size_t kb, std::size_t g, std::size_t row0, std::size_t rows,
                 std::span<float> dst, std::size_t n);

// The unit of the 256-bit levels: the AVX2 unit (use_vnni must be false until
// the AVX-VNNI kernels exist; true throws Panic).
void matmul_unit_256(const PackedX86& packed, std::span<const BlockQ8K> lhs, std::size_t kb,
                     std::size_t g, std::size_t row0, std::size_t rows, std::span<float> dst,
                     std::size_t n, bool use_vnni);

// For the units: cache lines of the next tile to prefetch per step of `steps`, so that the
// whole tile is asked for over one tile's steps.
template <class Tile>
constexpr int lines_per_step(int steps) {
  return static_cast<int>((sizeof(Tile) / 64 + steps - 1) / steps);
}

// The AVX2 units behind matmul_unit (repack_x86_avx2.cpp). tiles points at the
// kb tiles of the column group, lhs at the first block of the unit's first row
// (row r's block s at lhs[r kb + s]), dst at output (row0, 16 g) with row
// stride n. rows 1..4. tiles_end is the end of the whole tile list: the
// groups after this one are only prefetched, never read. Call only when the
// processor has AVX2 and FMA.
namespace avx2 {
void repack_unit_q4k(const TileQ4K* tiles, const TileQ4K* tiles_end, const BlockQ8K* lhs,
                     std::size_t kb, std::size_t rows, float* dst, std::size_t n);
void repack_unit_q6k(const TileQ6K* tiles, const TileQ6K* tiles_end, const BlockQ8K* lhs,
                     std::size_t kb, std::size_t rows, float* dst, std::size_t n);
}  // namespace avx2

// The AVX-512 VNNI units (repack_x86_avx512.cpp), with the AVX2 units'
// arguments. Call only when the processor has AVX-512 F/BW/VL and VNNI.
namespace avx512vnni {
void repack_unit_q4k(const TileQ4K* tiles, const TileQ4K* tiles_end, const BlockQ8K* lhs,
                     std::size_t kb, std::size_t rows, float* dst, std::size_t n);
void repack_unit_q6k(const TileQ6K* tiles, const TileQ6K* tiles_end, const BlockQ8K* lhs,
                     std::size_t kb, std::size_t rows, float* dst, std::size_t n);
}  // namespace avx512vnni

}  // namespace tessra_core
