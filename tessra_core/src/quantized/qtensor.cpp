#include "tessra_core/quantized/qtensor.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "tessra_core/barrier_pool.h"
#include "tessra_core/cpu_storage.h"
#include "tessra_core/io/mmap.h"
#include "tessra_core/io/gguf_file.h"
#include "quantized/repack.h"
#include "tessra_core/storage.h"

namespace tessra_core {
namespace {

constexpr std::size_t kBf16Chunk = 32768;

// The product of the dims, or none when it does not fit in 64 bits.
std::optional<uint64_t> checked_elem_count(std::span<const std::size_t> dims) {
  uint64_t n = 1;
  for (std::size_t d : dims) {
    if (__builtin_mul_overflow(n, static_cast<uint64_t>(d), &n)) return std::nullopt;
  }
  return n;
}

// Quantizes src into a new storage of dtype, calling fill(storage, source
// storage) for the values: steps shared by quantize and quantize_imatrix.
template <class Fill>
Result<QTensor> quantize_with(const Tensor& src, GgmlDType dtype, Fill&& fill) {
  const Shape& shape = src.shape();
  const std::size_t bs = block_size(dtype);
  TRY(QTensor::check_shape(shape, bs));
  const std::size_t elem_count = shape.elem_count();
  if (elem_count % bs != 0) {
    return tl::unexpected(Error::msg("tensor size (" + to_string(shape) +
                                     ") is not divisible by block size " + std::to_string(bs)));
  }
  if (!src.device().is_cpu()) return tl::unexpected(Error::not_built_for(src.device().kind()));
  QStorage storage(cpu_zeros(dtype, elem_count));

  // The flattened f32 values. A view that does not cover its whole storage
  // from offset 0 is first copied into storage of its own, so that exactly
  // the tensor's own values are quantized.
  Tensor flat = TRY(TRY(src.to_dtype(DType::F32)).flatten_all());
  {
    auto [guard, layout] = flat.storage_and_layout();
    const CpuStorage* cpu = guard->get_if<CpuStorage>();
    const bool whole = cpu != nullptr && layout.is_contiguous() && layout.start_offset() == 0 &&
                       cpu->len() == elem_count;
    if (whole) {
      TRY(fill(storage, *guard));
      return QTensor::new_(std::move(storage), shape);
    }
  }
  flat = TRY(flat.force_contiguous());
  TRY(fill(storage, *flat.storage()));
  return QTensor::new_(std::move(storage), shape);
}

Result<QTensor> from_ggml_impl(GgmlDType dtype, std::span<const uint8_t> raw,
                               std::shared_ptr<const void> owner, bool borrow,
                               std::vector<std::size_t> dims, Device device,
                               const MappedFile* file) {
  const std::optional<uint64_t> n_elems = checked_elem_count(dims);
  if (!n_elems) {
    return tl::unexpected(Error::msg("the number of elements of " + to_string(Shape(dims)) +
                                     " does not fit in 64 bits"));
  }
  const uint64_t bs = block_size(dtype);
  if (*n_elems % bs != 0) {
    return tl::unexpected(Error::msg("the number of elements " + std::to_string(*n_elems) +
                                     " is not divisible by the block size " +
                                     std::to_string(bs)));
  }
  if (dtype == GgmlDType::Q8_1 || dtype == GgmlDType::Q8K) {
    return tl::unexpected(Error::msg("quantized type " + std::string(to_string(dtype)) +
                                     " is not supported yet"));
  }
  if (!device.is_cpu()) return tl::unexpected(Error::not_built_for(device.kind()));
  // n_elems / bs records of block_bytes each; no larger than the element
  // count times 4, but the element count itself may be near 2^64.
  uint64_t size;
  if (__builtin_mul_overflow(*n_elems / bs, static_cast<uint64_t>(block_bytes(dtype)), &size)) {
    return tl::unexpected(Error::msg("the number of elements of " + to_string(Shape(dims)) +
                                     " does not fit in 64 bits"));
  }
  if (raw.size() < size) {
    return tl::unexpected(Error::msg("tensor data holds " + std::to_string(raw.size()) +
                                     " bytes, " + std::to_string(size) + " are needed"));
  }
  const std::span<const uint8_t> bytes = raw.first(size);
  std::optional<QStorage> storage;
  if (borrow) {
    storage.emplace(TRY(QStorage::from_shared_data(bytes, std::move(owner), device, dtype, file)));
  } else if (reinterpret_cast<uintptr_t>(bytes.data()) % block_alignment(dtype) == 0) {
    storage.emplace(TRY(QStorage::from_data(bytes, device, dtype)));
  } else {
    // from_data wants aligned records: stage unaligned bytes once.
    Vec<uint8_t> aligned(bytes.size());
    if (!bytes.empty()) std::memcpy(aligned.data(), bytes.data(), bytes.size());
    storage.emplace(TRY(QStorage::from_data(std::span<const uint8_t>(aligned), device, dtype)));
  }
  return QTensor::new_(std::move(*storage), Shape(std::move(dims)));
}

}  // namespace

QTensor::QTensor(Shape shape, QStorage storage)
    : shape_(std::move(shape)),
      storage_(std::move(storage)),
      packed_cache_(std::make_shared<PackedCache>()) {}

Result<void> QTensor::check_shape(const Shape& shape, std::size_t block_size) {
  if (shape.rank() == 0) {
    return tl::unexpected(Error::msg("scalar tensor cannot be quantized " + to_string(shape)));
  }
  if (shape.dims().back() % block_size != 0) {
    return tl::unexpected(
        Error::msg("quantized tensor must have their last dim divisible by block size " +
                   to_string(shape) + " " + std::to_string(block_size)));
  }
  return {};
}

Result<QTensor> QTensor::new_(QStorage storage, const Shape& shape) {
  TRY(check_shape(shape, storage.block_size()));
  const std::optional<uint64_t> needed = checked_elem_count(shape.dims());
  const unsigned __int128 held = static_cast<unsigned __int128>(storage.cpu().len()) *
                                 storage.block_size();
  if (!needed || held < *needed) {
    return tl::unexpected(Error::msg(
        "quantized storage holds " + std::to_string(storage.cpu().len() * storage.block_size()) +
        " values, shape " + to_string(shape) + " needs " +
        (needed ? std::to_string(*needed) : std::string("more than 2^64"))));
  }
  return QTensor(shape, std::move(storage));
}

Result<QTensor> QTensor::quantize(const Tensor& src, GgmlDType dtype) {
  return quantize_with(src, dtype, [](QStorage& dst, const Storage& values) {
    return dst.quantize(values);
  });
}

Result<QTensor> QTensor::quantize_imatrix(const Tensor& src,
                                          std::span<const float> imatrix_weights,
                                          GgmlDType dtype) {
  const std::size_t last = TRY(D::Last.to_index(src.shape(), "dim"));
  const std::size_t dim = src.dims()[last];
  if (imatrix_weights.size() != dim) {
    return tl::unexpected(Error::msg("imatrix weights must have the same length " +
                                     std::to_string(imatrix_weights.size()) +
                                     " as the last dim of src " + std::to_string(dim)));
  }
  return quantize_with(src, dtype, [&](QStorage& dst, const Storage& values) {
    return dst.quantize_imatrix(values, imatrix_weights, imatrix_weights.size());
  });
}

Result<Tensor> QTensor::dequantize(Device device) const {
  CpuStorage values = TRY(storage_.dequantize(shape_.elem_count()));
  return from_storage(Storage(std::move(values)), shape_, BackpropOp(), false).to_device(device);
}

Result<Tensor> QTensor::dequantize_f16(Device device) const {
  return TRY(dequantize(device)).to_dtype(DType::F16);
}

Result<Tensor> QTensor::indexed_moe_forward(const Tensor&, const Tensor&) const {
  return tl::unexpected(Error::msg("indexed_moe_forward is not implemented in this platform!"));
}

std::string to_string(const QTensor& t) {
  return "QTensor[" + to_string(t.shape()) + "; " + std::string(to_string(t.dtype())) + "]";
}

Result<std::optional<std::vector<Tensor>>> QTensor::gemv_fused_shared_lhs(
    std::span<const QTensor* const> weights, const Tensor& x,
    std::span<const Tensor* const> biases) {
  const std::optional<X86Level> lvl = level();
  return gemv_fused_shared_lhs_with(lvl, unit_kernel_for(lvl), weights, x, biases);
}

Result<std::optional<std::vector<Tensor>>> QTensor::gemv_fused_shared_lhs_with(
    std::optional<X86Level> lvl, UnitKernel kernel, std::span<const QTensor* const> weights,
    const Tensor& x, std::span<const Tensor* const> biases) {
  const std::optional<std::vector<Tensor>> declined;
  if (lvl != X86Level::Avx512Vnni || weights.empty()) return declined;
  if (!biases.empty() && biases.size() != weights.size()) return declined;
  if (!x.device().is_cpu() || x.dtype() != DType::F32 || !x.is_contiguous() || x.rank() == 0) {
    return declined;
  }
  const std::vector<std::size_t>& dims = x.dims();
  const std::size_t k = dims.back();
  // An empty x has no rows (m = 0), and its outputs no values.
  std::size_t m = 1;
  for (std::size_t i = 0; i + 1 < dims.size(); ++i) m *= dims[i];
  const GgmlDType t = weights.front()->dtype();
  std::vector<FusedWeight> fused;
  fused.reserve(weights.size());
  for (const QTensor* w : weights) {
    const auto nk = w->shape().dims2();
    if (!nk) return declined;
    const auto [n, k_w] = *nk;
    if (k_w != k || w->dtype() != t || !select_repacked(lvl, t, k, n)) return declined;
    fused.push_back({nullptr, n});
  }
  // The biases' values, read under their storages' shared locks for the
  // whole product.
  std::vector<StorageReadGuard> bias_guards;
  bias_guards.reserve(biases.size());
  for (std::size_t i = 0; i < biases.size(); ++i) {
    const Tensor* b = biases[i];
    if (b == nullptr) continue;
    if (!b->device().is_cpu() || b->dtype() != DType::F32 || !b->is_contiguous() ||
        b->elem_count() != fused[i].n) {
      return declined;
    }
    auto [guard, layout] = b->storage_and_layout();
    const CpuStorage* cpu = guard->get_if<CpuStorage>();
    if (cpu == nullptr) return declined;
    const std::span<const float> all = TRY(cpu_storage_as_slice<float>(*cpu));
    if (layout.start_offset() > all.size() || all.size() - layout.start_offset() < fused[i].n) {
      return declined;
    }
    fused[i].bias = all.data() + layout.start_offset();
    bias_guards.push_back(std::move(guard));
  }

  std::vector<Vec<float>> outs;
  {
    auto [guard, layout] = x.storage_and_layout();
    const CpuStorage* cpu = guard->get_if<CpuStorage>();
    if (cpu == nullptr) return declined;
    const std::span<const float> all = TRY(cpu_storage_as_slice<float>(*cpu));
    if (layout.start_offset() > all.size() || all.size() - layout.start_offset() < m * k) {
      throw Panic("gemv_fused_shared_lhs: the activation storage is shorter than its layout");
    }
    const Vec<BlockQ8K> blocks = quantize_lhs(all.subspan(layout.start_offset(), m * k), m, k);
    for (std::size_t i = 0; i < weights.size(); ++i) {
      fused[i].packed =
          &weights[i]->packed_cache().packed(t, weights[i]->storage().cpu(), fused[i].n, k);
    }
    std::vector<std::span<float>> spans;
    for (const FusedWeight& f : fused) {
      // Every value is written by the product.
      outs.emplace_back(m * f.n);
      spans.emplace_back(outs.back());
    }
    gemv_fused(kernel, fused, blocks, m, k, spans);
  }

  std::vector<Tensor> result;
  result.reserve(outs.size());
  for (std::size_t i = 0; i < outs.size(); ++i) {
    std::vector<std::size_t> out_dims = dims;
    out_dims.back() = fused[i].n;
    result.push_back(
        TRY(Tensor::from_vec(std::move(outs[i]), Shape(std::move(out_dims)), Device::cpu())));
  }
  return result;
}

Vec<float> widen_bf16(std::span<const bf16> src) {
  Vec<float> out(src.size());
  const std::size_t chunks = (src.size() + kBf16Chunk - 1) / kBf16Chunk;
  barrier_pool().execute_chunked(chunks, [&](std::size_t start, std::size_t end) {
    const std::size_t hi = std::min(end * kBf16Chunk, src.size());
    for (std::size_t i = start * kBf16Chunk; i < hi; ++i) out[i] = src[i].to_f32();
  });
  return out;
}

Vec<bf16> narrow_bf16(std::span<const float> src) {
  Vec<bf16> out(src.size());
  const std::size_t chunks = (src.size() + kBf16Chunk - 1) / kBf16Chunk;
  barrier_pool().execute_chunked(chunks, [&](std::size_t start, std::size_t end) {
    const std::size_t hi = std::min(end * kBf16Chunk, src.size());
    for (std::size_t i = start * kBf16Chunk; i < hi; ++i) out[i] = bf16::from_f32(src[i]);
  });
  return out;
}

Result<QTensor> qtensor_from_ggml(GgmlDType dtype, std::span<const uint8_t> raw,
                                  std::vector<std::size_t> dims, Device device) {
  return from_ggml_impl(dtype, raw, nullptr, false, std::move(dims), device, nullptr);
}

Result<QTensor> qtensor_from_ggml_shared(GgmlDType dtype, std::span<const uint8_t> raw,
                                         std::shared_ptr<const void> owner,
                                         std::vector<std::size_t> dims, Device device,
                                         const MappedFile* file) {
  return from_ggml_impl(dtype, raw, std::move(owner), true, std::move(dims), device, file);
}

// Defined here rather than with the rest of the reader so that the reader
// stays free of the tensor layer (the fuzz target builds it on its own).
Result<QTensor> gguf_file::TensorInfo::read(std::span<const uint8_t> file, uint64_t data_offset,
                                            Device device) const {
  const std::span<const uint8_t> raw = TRY(bytes(file, data_offset));
  return qtensor_from_ggml(dtype, raw, shape.dims(), device);
}

Result<QTensor> gguf_file::TensorInfo::read(const std::shared_ptr<const MappedFile>& file,
                                            uint64_t data_offset, Device device) const {
  const std::span<const uint8_t> raw = TRY(bytes(file->span(), data_offset));
  return qtensor_from_ggml_shared(dtype, raw, file, shape.dims(), device, file.get());
}

}  // namespace tessra_core
