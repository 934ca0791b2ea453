// The CPU storages of quantized tensors and the matrix products that read them.
//
// QuantizedType is the object interface behind every CPU quantized storage:
// one contiguous run of elements of one type, either block records of one GGML
// format or plain f32, f16 or bf16 values (GgmlType in k_quants.h). The
// tensor layer and the quantized matmul operation use it without knowing the
// element type. The run is either owned (a 64-byte aligned vector) or borrowed
// from memory that a shared owner keeps alive, such as a memory-mapped model
// file, so that weights read from a file are not copied into the heap.
//
// The drivers k_quants_matmul and k_quants_matmul_f16 multiply activations by
// a weight held as such a run (the weight stored transposed: one row per
// output column). Every output value is one dot product of the weight type
// against the activation row converted to its dot-product partner, so results
// are bit-reproducible for a given processor feature set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tessra_core/cpu_storage.h"
#include "tessra_core/error.h"
#include "tessra_core/half.h"
#include "tessra_core/quantized/ggml_dtype.h"
#include "tessra_core/quantized/k_quants.h"

namespace tessra_core {

class MappedFile;

// The sizes of one product: m activation rows of k values, n output columns
// (weight rows).
struct Mkn {
  std::size_t m = 0;
  std::size_t k = 0;
  std::size_t n = 0;
};
// "(m, k, n)".
std::string to_string(const Mkn& mkn);

// A quantized storage. Owned by exactly one QStorage. Every member except
// from_float and from_float_imatrix only reads and may run on many threads at
// once; those two run only while the owning tensor is being built. The number
// of elements (blocks, or values for F32/F16/BF16) is fixed at construction.
class QuantizedType {
 public:
  virtual ~QuantizedType() = default;

  virtual GgmlDType dtype() const = 0;

  // dst (m x n, row-major) = lhs (m x k, row-major) x this^T, this read as n
  // rows of k values. Through k_quants_matmul; its result is returned.
  [[nodiscard]] virtual Result<void> matmul_t(Mkn mkn, std::span<const float> lhs,
                                              std::span<float> dst) const = 0;
  // The same product with half-precision activations and output, through
  // k_quants_matmul_f16.
  [[nodiscard]] virtual Result<void> matmul_t_f16(Mkn mkn, std::span<const f16> lhs,
                                                  std::span<f16> dst) const = 0;

  // Row ids[r] of this storage read as a table of `rows` rows of `hidden`
  // values, for each r, as ids.size() x hidden f32 values. Decodes only the
  // rows asked for. Fails with "quantized embedding hidden size {} is not
  // divisible by block size {}" (block types only), "quantized tensor has {}
  // blocks, expected {}" and "embedding id {} is out of range for {} rows".
  [[nodiscard]] virtual Result<CpuStorage> embedding(std::span<const uint32_t> ids,
                                                     std::size_t rows,
                                                     std::size_t hidden) const = 0;

  // elem_count f32 values: the decoded elements, as many whole blocks as fit;
  // values beyond the decoded blocks are 0. Never reads or writes outside the
  // storage or the output.
  [[nodiscard]] virtual Result<CpuStorage> dequantize(std::size_t elem_count) const = 0;

  // Number of elements x bytes per element.
  virtual std::size_t storage_size_in_bytes() const = 0;
  // First byte of the elements, in the published little-endian layout
  // (nullptr for an empty storage).
  virtual const uint8_t* as_ptr() const = 0;
  // Values per element: 32 or 256 for block formats, 1 for F32/F16/BF16.
  virtual std::size_t block_size() const = 0;
  // Number of elements: blocks, or values for F32/F16/BF16.
  virtual std::size_t len() const = 0;

  // Quantizes xs into the storage in place. xs is expected to hold len() x
  // block_size() values; with fewer or more, only the common whole-block prefix
  // is written. A storage that borrows its elements first takes a private
  // copy of them.
  virtual void from_float(std::span<const float> xs) = 0;
  // Importance-weighted quantization of xs (whole rows of n_per_row values),
  // offered by Q2K, Q3K, Q4K, Q5K and Q6K; every other type fails with
  // "`from_float_imatrix` is unimplemented for {dtype}" and writes nothing.
  [[nodiscard]] virtual Result<void> from_float_imatrix(std::span<const float> xs,
                                                        std::span<const float> imatrix_weights,
                                                        std::size_t n_per_row) = 0;

  // The same value as storage_size_in_bytes.
  virtual std::size_t byte_size() const = 0;

  // Called once the bytes have been copied into a form the products read
  // instead (the repacked tiles): a run borrowed from a mapped file gives
  // back the resident pages that lie wholly inside it. Reads stay valid (the
  // pages come back from the file). Owned and heap-borrowed runs keep theirs.
  virtual void release_source_pages() const {}
};

// A new storage of `dtype` with elem_count zero values: for a block type
// elem_count / block size whole blocks (a remainder is dropped) whose bytes
// are all zero.
std::unique_ptr<QuantizedType> cpu_zeros(GgmlDType dtype, std::size_t elem_count);

// A new storage of `dtype` holding a copy of `data` read as consecutive
// elements of the type. Fails with "Data length must be a multiple of T's
// size" unless the length is a multiple of the bytes per block, then with
// "Data pointer must be aligned to T's alignment" unless the start is aligned
// to the type's alignment. The caller's bytes are not kept.
[[nodiscard]] Result<std::unique_ptr<QuantizedType>> from_data(GgmlDType dtype,
                                                               std::span<const uint8_t> data);

// A storage of `dtype` over `data` without copying it: the storage keeps
// `owner` (for instance a shared_ptr<const MappedFile>) alive and reads the
// bytes in place for its whole life, so they must not change meanwhile. Fails
// with the length message of from_data; bytes that are not aligned for the
// type are copied instead of borrowed. `file`, when given, is the mapping
// `data` lies in (kept alive by `owner`): release_source_pages acts only then.
[[nodiscard]] Result<std::unique_ptr<QuantizedType>> from_shared_data(
    GgmlDType dtype, std::span<const uint8_t> data, std::shared_ptr<const void> owner,
    const MappedFile* file = nullptr);

// ---------------------------------------------------------------------------
// Matrix-product drivers, one instance per element type T of k_quants.h.
//
// rhs_t holds n weight rows of nb = ceil(k / BLOCK_SIZE) records each; weight
// row c produces output column c. Preconditions (broken ones throw Panic
// before anything is read out of bounds): k is a multiple of T's BLOCK_SIZE;
// lhs holds m x k values (exactly, for F32/F16/BF16 weights); rhs_t at least
// n x nb records; dst at least m x n values.

// dst[r n + c] = T's vec_dot of weight row c with activation row r converted
// to T's dot-product partner. The calling thread converts every activation
// row once into its own grow-only scratch buffer, then runs each row as one
// job of the process-wide barrier pool over the n / 4 whole groups of four
// weight rows (vec_dot_4); the n mod 4 leftover columns are computed on the
// calling thread after the job. Allocates nothing once this thread's scratch
// has grown to the size needed. Always succeeds.
template <GgmlRecord T>
[[nodiscard]] Result<void> k_quants_matmul(Mkn mkn, std::span<const float> lhs,
                                           std::span<const T> rhs_t, std::span<float> dst);

// The same product with f16 activations and f16 results (each f32 dot product
// rounded to nearest even), entirely on the calling thread, every output one
// vec_dot. Fails with "unexpected lhs length {} {}" (the length, then "(m, k,
// n)") when lhs does not hold exactly m x k values; nothing is written then.
template <GgmlRecord T>
[[nodiscard]] Result<void> k_quants_matmul_f16(Mkn mkn, std::span<const f16> lhs,
                                               std::span<const T> rhs_t, std::span<f16> dst);

// Words (of 8 bytes) in the calling thread's activation scratch of
// k_quants_matmul: it grows to the largest size a call on this thread has
// needed and never shrinks. For diagnostics and tests.
std::size_t lhs_scratch_words();

}  // namespace tessra_core
