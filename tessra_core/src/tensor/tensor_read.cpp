// Read-back: copies a tensor's elements out through its layout, under the
// storage's shared lock, without converting and without a contiguous
// intermediate copy.
#include <string>

#include "tessra_core/layout.h"
#include "tessra_core/tensor.h"

namespace tessra_core {

namespace {

// The whole element run of the storage as T, after the arm and element-type
// checks (in that order); `got` of the dtype error is the storage's own type.
template <WithDTypeType T>
Result<std::span<const T>> cpu_elements(const Storage& storage) {
  switch (storage.arm()) {
    case Storage::Arm::Cuda:
    case Storage::Arm::Metal: return tl::unexpected(Error::not_built_for(storage.arm()));
    case Storage::Arm::Cpu: break;
  }
  return cpu_storage_as_slice<T>(*storage.get_if<CpuStorage>());
}

// Every offset the layout addresses must lie inside the run. Creation and
// the view operations keep this invariant; a layout built against it is
// refused here rather than read past the storage.
Result<void> check_within(const Layout& layout, std::size_t len) {
  if (!layout_in_bounds(layout, len)) {
    return tl::unexpected(Error::msg("read-back: " + to_string(layout) +
                                     " reaches beyond its storage of " + std::to_string(len) +
                                     " elements"));
  }
  return {};
}

}  // namespace

template <WithDTypeType T>
Result<T> Tensor::to_scalar() const {
  if (rank() != 0) return tl::unexpected(Error::unexpected_rank(0, rank(), shape()));
  const StorageReadGuard guard = storage();
  const std::span<const T> data = TRY(cpu_elements<T>(*guard));
  TRY(check_within(layout(), data.size()));
  return data[layout().start_offset()];
}

template <WithDTypeType T>
Result<std::vector<T>> Tensor::to_vec1() const {
  if (rank() != 1) return tl::unexpected(Error::unexpected_rank(1, rank(), shape()));
  const StorageReadGuard guard = storage();
  const std::span<const T> data = TRY(cpu_elements<T>(*guard));
  TRY(check_within(layout(), data.size()));
  if (const auto range = layout().contiguous_offsets()) {
    return std::vector<T>(data.begin() + static_cast<std::ptrdiff_t>(range->first),
                          data.begin() + static_cast<std::ptrdiff_t>(range->second));
  }
  std::vector<T> out;
  out.reserve(elem_count());
  for (std::size_t offset : strided_index()) out.push_back(data[offset]);
  return out;
}

template <WithDTypeType T>
Result<std::vector<std::vector<T>>> Tensor::to_vec2() const {
  const auto [d1, d2] = TRY(dims2());
  const StorageReadGuard guard = storage();
  const std::span<const T> data = TRY(cpu_elements<T>(*guard));
  TRY(check_within(layout(), data.size()));
  std::vector<std::vector<T>> rows;
  rows.reserve(d1);
  if (const auto range = layout().contiguous_offsets()) {
    auto it = data.begin() + static_cast<std::ptrdiff_t>(range->first);
    for (std::size_t r = 0; r < d1; ++r) {
      rows.emplace_back(it, it + static_cast<std::ptrdiff_t>(d2));
      it += static_cast<std::ptrdiff_t>(d2);
    }
    return rows;
  }
  StridedIndex index = strided_index();
  for (std::size_t r = 0; r < d1; ++r) {
    std::vector<T> row(d2);
    for (std::size_t c = 0; c < d2; ++c) row[c] = data[*index.next()];
    rows.push_back(std::move(row));
  }
  return rows;
}

template Result<uint8_t> Tensor::to_scalar<uint8_t>() const;
template Result<uint32_t> Tensor::to_scalar<uint32_t>() const;
template Result<int16_t> Tensor::to_scalar<int16_t>() const;
template Result<int32_t> Tensor::to_scalar<int32_t>() const;
template Result<int64_t> Tensor::to_scalar<int64_t>() const;
template Result<bf16> Tensor::to_scalar<bf16>() const;
template Result<f16> Tensor::to_scalar<f16>() const;
template Result<float> Tensor::to_scalar<float>() const;
template Result<double> Tensor::to_scalar<double>() const;
template Result<f8e4m3> Tensor::to_scalar<f8e4m3>() const;

template Result<std::vector<uint8_t>> Tensor::to_vec1<uint8_t>() const;
template Result<std::vector<uint32_t>> Tensor::to_vec1<uint32_t>() const;
template Result<std::vector<int16_t>> Tensor::to_vec1<int16_t>() const;
template Result<std::vector<int32_t>> Tensor::to_vec1<int32_t>() const;
template Result<std::vector<int64_t>> Tensor::to_vec1<int64_t>() const;
template Result<std::vector<bf16>> Tensor::to_vec1<bf16>() const;
template Result<std::vector<f16>> Tensor::to_vec1<f16>() const;
template Result<std::vector<float>> Tensor::to_vec1<float>() const;
template Result<std::vector<double>> Tensor::to_vec1<double>() const;
template Result<std::vector<f8e4m3>> Tensor::to_vec1<f8e4m3>() const;

template Result<std::vector<std::vector<uint8_t>>> Tensor::to_vec2<uint8_t>() const;
template Result<std::vector<std::vector<uint32_t>>> Tensor::to_vec2<uint32_t>() const;
template Result<std::vector<std::vector<int16_t>>> Tensor::to_vec2<int16_t>() const;
template Result<std::vector<std::vector<int32_t>>> Tensor::to_vec2<int32_t>() const;
template Result<std::vector<std::vector<int64_t>>> Tensor::to_vec2<int64_t>() const;
template Result<std::vector<std::vector<bf16>>> Tensor::to_vec2<bf16>() const;
template Result<std::vector<std::vector<f16>>> Tensor::to_vec2<f16>() const;
template Result<std::vector<std::vector<float>>> Tensor::to_vec2<float>() const;
template Result<std::vector<std::vector<double>>> Tensor::to_vec2<double>() const;
template Result<std::vector<std::vector<f8e4m3>>> Tensor::to_vec2<f8e4m3>() const;

}  // namespace tessra_core
