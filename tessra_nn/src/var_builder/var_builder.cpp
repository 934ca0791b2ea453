#include "tessra_nn/var_builder.h"

#include <string>

namespace tessra_nn {

template class VarBuilderArgs<BoxedSimpleBackend>;

namespace {

Result<Tensor> check_shape(const Tensor& t, const Shape& expected, std::string_view name) {
  if (t.shape() != expected) {
    return tl::unexpected(Error::unexpected_shape("shape mismatch for " + std::string(name),
                                                  expected, t.shape()));
  }
  return t;
}

}  // namespace

// ---- TensorMapBackend ----

Result<Tensor> TensorMapBackend::get(const Shape& shape, std::string_view name, const Init&,
                                     DType dtype, Device device) const {
  auto it = tensors_.find(std::string(name));
  if (it == tensors_.end()) return tl::unexpected(Error::tensor_not_found(std::string(name)));
  const Tensor checked = TRY(check_shape(it->second, shape, name));
  const Tensor placed = TRY(checked.to_device(device));
  return placed.to_dtype(dtype);
}

Result<Tensor> TensorMapBackend::get_unchecked(std::string_view name, DType dtype,
                                               Device device) const {
  auto it = tensors_.find(std::string(name));
  if (it == tensors_.end()) return tl::unexpected(Error::tensor_not_found(std::string(name)));
  const Tensor placed = TRY(it->second.to_device(device));
  return placed.to_dtype(dtype);
}

bool TensorMapBackend::contains_tensor(std::string_view name) const {
  return tensors_.contains(std::string(name));
}

// ---- MmapedSafetensorsBackend ----

Result<Tensor> MmapedSafetensorsBackend::get(const Shape& shape, std::string_view name,
                                             const Init&, DType dtype, Device device) const {
  const Tensor loaded = TRY(st_.load(name, device));
  const Tensor converted = TRY(loaded.to_dtype(dtype));
  return check_shape(converted, shape, name);
}

Result<Tensor> MmapedSafetensorsBackend::get_unchecked(std::string_view name, DType dtype,
                                                       Device device) const {
  const Tensor loaded = TRY(st_.load(name, device));
  return loaded.to_dtype(dtype);
}

bool MmapedSafetensorsBackend::contains_tensor(std::string_view name) const {
  return st_.get(name).has_value();
}

}  // namespace tessra_nn
