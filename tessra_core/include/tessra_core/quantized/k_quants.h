// GGML block quantization: the block records of the published GGML formats,
// laid out byte for byte as in GGUF files, and the compile-time interface
// GgmlType<T> through which the quantized storages and the matmul drivers use
// every element type generically (the twelve block formats, and f32, f16 and
// bf16 as records of one value).
//
// Every operation is a pure function of its arguments (plus the process-wide
// CPU feature record), allocates nothing and may run on any number of threads
// at once on disjoint outputs. Floating-point work is f32 with each operation
// rounded on its own and sums taken in a fixed order, so the portable kernels
// are bit-reproducible. A dot product's `vec_dot` may take an accelerated
// kernel when the processor has it; `vec_dot_unopt` is always the portable one.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "tessra_core/error.h"
#include "tessra_core/half.h"
#include "tessra_core/quantized/ggml_dtype.h"

namespace tessra_core {

inline constexpr std::size_t QK4_0 = 32;
inline constexpr std::size_t QK4_1 = 32;
inline constexpr std::size_t QK5_0 = 32;
inline constexpr std::size_t QK5_1 = 32;
inline constexpr std::size_t QK8_0 = 32;
inline constexpr std::size_t QK8_1 = 32;
inline constexpr std::size_t QK_K = 256;
inline constexpr std::size_t K_SCALE_SIZE = 12;

// ---------------------------------------------------------------------------
// Block records. Plain little-endian byte records, fields in storage order
// without padding; a row of k values is k / block size consecutive records.

// 32 values: (q - 8) * d, q a 4-bit level. qs[j] holds value j in its low
// nibble and value j + 16 in its high nibble.
struct BlockQ4_0 {
  f16 d;
  uint8_t qs[QK4_0 / 2];
};

// 32 values: q * d + m, q a 4-bit level, nibbles as in BlockQ4_0.
struct BlockQ4_1 {
  f16 d;
  f16 m;
  uint8_t qs[QK4_1 / 2];
};

// 32 values: (q - 16) * d, q a 5-bit level: low nibbles as in BlockQ4_0, the
// fifth bit of value j is bit j of the little-endian word qh.
struct BlockQ5_0 {
  f16 d;
  uint8_t qh[4];
  uint8_t qs[QK5_0 / 2];
};

// 32 values: q * d + m, q a 5-bit level laid out as in BlockQ5_0.
struct BlockQ5_1 {
  f16 d;
  f16 m;
  uint8_t qh[4];
  uint8_t qs[QK5_1 / 2];
};

// 32 values: qs[j] * d.
struct BlockQ8_0 {
  f16 d;
  int8_t qs[QK8_0];
};

// 32 values: qs[j] * d; s = d times the sum of the 32 levels (both in half
// precision), used by the minimum term of Q4_1 and Q5_1 dot products.
struct BlockQ8_1 {
  f16 d;
  f16 s;
  int8_t qs[QK8_1];
};

// 256 values in 16 sub-blocks of 16: (d * sc) * q - dmin * m, q a 2-bit level;
// scales[j] holds sc (low nibble) and m (high nibble) of sub-block j.
struct BlockQ2K {
  uint8_t scales[QK_K / 16];
  uint8_t qs[QK_K / 4];
  f16 d;
  f16 dmin;
};

// 256 values in 16 sub-blocks of 16: ((s - 32) * d) * q, q in -4..3 from two
// low bits in qs and a high bit in hmask (clear means minus 4); s a 6-bit level.
struct BlockQ3K {
  uint8_t hmask[QK_K / 8];
  uint8_t qs[QK_K / 4];
  uint8_t scales[K_SCALE_SIZE];
  f16 d;
};

// 256 values in 8 sub-blocks of 32: (d * sc) * q - dmin * m, q a 4-bit level;
// sc and m are 6-bit levels packed into the 12 scale bytes.
struct BlockQ4K {
  f16 d;
  f16 dmin;
  uint8_t scales[K_SCALE_SIZE];
  uint8_t qs[QK_K / 2];
};

// As BlockQ4K with 5-bit levels: the fifth bits are in qh.
struct BlockQ5K {
  f16 d;
  f16 dmin;
  uint8_t scales[K_SCALE_SIZE];
  uint8_t qh[QK_K / 8];
  uint8_t qs[QK_K / 2];
};

// 256 values in 16 groups of 16: (d * scales[g]) * (q - 32), q a 6-bit level
// from a low nibble in ql and two high bits in qh.
struct BlockQ6K {
  uint8_t ql[QK_K / 2];
  uint8_t qh[QK_K / 4];
  int8_t scales[QK_K / 16];
  f16 d;
};

// The activation format of the K-quants: qs[i] * d, with bsums[j] the sum of
// qs[16j .. 16j + 15].
struct BlockQ8K {
  float d;
  int8_t qs[QK_K];
  int16_t bsums[QK_K / 16];
};

// Records are read from and written to files as raw bytes: their sizes and
// alignments are those of the published layouts.
namespace detail {
template <class T>
inline constexpr bool kPlainRecord = std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>;
}  // namespace detail
static_assert(sizeof(BlockQ4_0) == 18 && alignof(BlockQ4_0) == 2 && detail::kPlainRecord<BlockQ4_0>);
static_assert(sizeof(BlockQ4_1) == 20 && alignof(BlockQ4_1) == 2 && detail::kPlainRecord<BlockQ4_1>);
static_assert(sizeof(BlockQ5_0) == 22 && alignof(BlockQ5_0) == 2 && detail::kPlainRecord<BlockQ5_0>);
static_assert(sizeof(BlockQ5_1) == 24 && alignof(BlockQ5_1) == 2 && detail::kPlainRecord<BlockQ5_1>);
static_assert(sizeof(BlockQ8_0) == 34 && alignof(BlockQ8_0) == 2 && detail::kPlainRecord<BlockQ8_0>);
static_assert(sizeof(BlockQ8_1) == 36 && alignof(BlockQ8_1) == 2 && detail::kPlainRecord<BlockQ8_1>);
static_assert(sizeof(BlockQ2K) == 84 && alignof(BlockQ2K) == 2 && detail::kPlainRecord<BlockQ2K>);
static_assert(sizeof(BlockQ3K) == 110 && alignof(BlockQ3K) == 2 && detail::kPlainRecord<BlockQ3K>);
static_assert(sizeof(BlockQ4K) == 144 && alignof(BlockQ4K) == 2 && detail::kPlainRecord<BlockQ4K>);
static_assert(sizeof(BlockQ5K) == 176 && alignof(BlockQ5K) == 2 && detail::kPlainRecord<BlockQ5K>);
static_assert(sizeof(BlockQ6K) == 210 && alignof(BlockQ6K) == 2 && detail::kPlainRecord<BlockQ6K>);
static_assert(sizeof(BlockQ8K) == 292 && alignof(BlockQ8K) == 4 && detail::kPlainRecord<BlockQ8K>);

// ---------------------------------------------------------------------------
// Per-type constants of the interface.

template <class T>
struct GgmlRecordInfo;  // specialised for every element type below

template <>
struct GgmlRecordInfo<float> {
  static constexpr GgmlDType DTYPE = GgmlDType::F32;
  using DotPartner = float;
};
template <>
struct GgmlRecordInfo<f16> {
  static constexpr GgmlDType DTYPE = GgmlDType::F16;
  using DotPartner = f16;
};
template <>
struct GgmlRecordInfo<bf16> {
  static constexpr GgmlDType DTYPE = GgmlDType::BF16;
  using DotPartner = bf16;
};
template <>
struct GgmlRecordInfo<BlockQ4_0> {
  static constexpr GgmlDType DTYPE = GgmlDType::Q4_0;
  using DotPartner = BlockQ8_0;
};
template <>
struct GgmlRecordInfo<BlockQ4_1> {
  static constexpr GgmlDType DTYPE = GgmlDType::Q4_1;
  using DotPartner = BlockQ8_1;
};
template <>
struct GgmlRecordInfo<BlockQ5_0> {
  static constexpr GgmlDType DTYPE = GgmlDType::Q5_0;
  using DotPartner = BlockQ8_0;
};
template <>
struct GgmlRecordInfo<BlockQ5_1> {
  static constexpr GgmlDType DTYPE = GgmlDType::Q5_1;
  using DotPartner = BlockQ8_1;
};
template <>
struct GgmlRecordInfo<BlockQ8_0> {
  static constexpr GgmlDType DTYPE = GgmlDType::Q8_0;
  using DotPartner = BlockQ8_0;
};
template <>
struct GgmlRecordInfo<BlockQ8_1> {
  static constexpr GgmlDType DTYPE = GgmlDType::Q8_1;
  using DotPartner = BlockQ8_1;
};
template <>
struct GgmlRecordInfo<BlockQ2K> {
  static constexpr GgmlDType DTYPE = GgmlDType::Q2K;
  using DotPartner = BlockQ8K;
};
template <>
struct GgmlRecordInfo<BlockQ3K> {
  static constexpr GgmlDType DTYPE = GgmlDType::Q3K;
  using DotPartner = BlockQ8K;
};
template <>
struct GgmlRecordInfo<BlockQ4K> {
  static constexpr GgmlDType DTYPE = GgmlDType::Q4K;
  using DotPartner = BlockQ8K;
};
template <>
struct GgmlRecordInfo<BlockQ5K> {
  static constexpr GgmlDType DTYPE = GgmlDType::Q5K;
  using DotPartner = BlockQ8K;
};
template <>
struct GgmlRecordInfo<BlockQ6K> {
  static constexpr GgmlDType DTYPE = GgmlDType::Q6K;
  using DotPartner = BlockQ8K;
};
template <>
struct GgmlRecordInfo<BlockQ8K> {
  static constexpr GgmlDType DTYPE = GgmlDType::Q8K;
  using DotPartner = BlockQ8K;
};

// An element type of a quantized storage.
template <class T>
concept GgmlRecord = requires {
  { GgmlRecordInfo<T>::DTYPE } -> std::convertible_to<GgmlDType>;
  typename GgmlRecordInfo<T>::DotPartner;
};

// ---------------------------------------------------------------------------
// The interface. T is the record type, DotPartner the record type of the
// other operand of its dot products (each activation row is quantized with
// GgmlType<DotPartner>::from_float before a product). All spans belong to the
// caller.
//
// Lengths: the block formats process the common prefix of their runs as each
// format defines (record r <-> values r * BLOCK_SIZE ..); where a format
// requires a run to be long enough, a shorter one is a programming error and
// throws Panic before anything is written. The plain types require equal
// lengths in from_float/to_float and n <= both lengths in their dot products
// (Panic otherwise). The block dot products pair xs[i] with ys[i] for i below
// the shorter length and ignore n.
template <GgmlRecord T>
struct GgmlType {
  using Record = T;
  using DotPartner = typename GgmlRecordInfo<T>::DotPartner;
  static constexpr GgmlDType DTYPE = GgmlRecordInfo<T>::DTYPE;
  static constexpr std::size_t BLOCK_SIZE = block_size(DTYPE);
  static_assert(sizeof(T) == block_bytes(DTYPE));

  // Quantizes xs[r * BLOCK_SIZE ..] into ys[r].
  static void from_float(std::span<const float> xs, std::span<T> ys);

  // Importance-weighted quantization. xs holds whole rows of n_per_row values
  // laid end to end; imatrix_weights one weight per column (n_per_row of them).
  // Offered by Q2K, Q3K, Q4K, Q5K and Q6K; every other type fails with
  // "`from_float_imatrix` is unimplemented for <DTYPE>" and writes nothing.
  [[nodiscard]] static Result<void> from_float_imatrix(std::span<const float> xs, std::span<T> ys,
                                                       std::span<const float> imatrix_weights,
                                                       std::size_t n_per_row);

  // Dequantizes xs[r] into ys[r * BLOCK_SIZE ..].
  static void to_float(std::span<const T> xs, std::span<float> ys);

  // The portable dot product.
  static float vec_dot_unopt(std::size_t n, std::span<const T> xs, std::span<const DotPartner> ys);

  // The dot product, through the accelerated kernel when the processor has the
  // features it needs; otherwise exactly vec_dot_unopt.
  static float vec_dot(std::size_t n, std::span<const T> xs, std::span<const DotPartner> ys);

  // {vec_dot(xs0, ys), vec_dot(xs1, ys)}, in that order.
  static std::array<float, 2> vec_dot_2(std::size_t n, std::span<const T> xs0,
                                        std::span<const T> xs1, std::span<const DotPartner> ys);

  // The four vec_dot(xs_r, ys), r = 0..3, in that order.
  static std::array<float, 4> vec_dot_4(std::size_t n, std::span<const T> xs0,
                                        std::span<const T> xs1, std::span<const T> xs2,
                                        std::span<const T> xs3, std::span<const DotPartner> ys);
};

extern template struct GgmlType<float>;
extern template struct GgmlType<f16>;
extern template struct GgmlType<bf16>;
extern template struct GgmlType<BlockQ4_0>;
extern template struct GgmlType<BlockQ4_1>;
extern template struct GgmlType<BlockQ5_0>;
extern template struct GgmlType<BlockQ5_1>;
extern template struct GgmlType<BlockQ8_0>;
extern template struct GgmlType<BlockQ8_1>;
extern template struct GgmlType<BlockQ2K>;
extern template struct GgmlType<BlockQ3K>;
extern template struct GgmlType<BlockQ4K>;
extern template struct GgmlType<BlockQ5K>;
extern template struct GgmlType<BlockQ6K>;
extern template struct GgmlType<BlockQ8K>;

}  // namespace tessra_core
