#include "tessra_core/tensor.h"

#include <atomic>
#include <string>
#include <utility>

namespace tessra_core {

TensorId TensorId::new_() {
  static std::atomic<std::size_t> counter{1};
  return TensorId{counter.fetch_add(1, std::memory_order_relaxed)};
}

Tensor from_storage(Storage storage, Shape shape, BackpropOp op, bool is_variable) {
  const DType dtype = storage.dtype();
  const Device device = storage.device();
  const TensorId id = TensorId::new_();
  auto cell = std::make_shared<SharedStorage>(std::move(storage));
  Layout layout = Layout::contiguous(shape);
  return Tensor(std::make_shared<const Tensor_>(Tensor_{id, std::move(cell), std::move(layout),
                                                        std::move(op), is_variable, dtype,
                                                        device}));
}

Tensor Tensor::view_with_layout(Layout layout, BackpropOp op) const {
  return Tensor(std::make_shared<const Tensor_>(Tensor_{TensorId::new_(), inner_->storage,
                                                        std::move(layout), std::move(op), false,
                                                        inner_->dtype, inner_->device}));
}

Result<std::size_t> Tensor::dim(Dim d) const {
  const std::size_t index = TRY(d.to_index(shape(), "dim"));
  return dims()[index];
}

Result<std::size_t> Tensor::dims1() const { return shape().dims1(); }
Result<std::tuple<std::size_t, std::size_t>> Tensor::dims2() const { return shape().dims2(); }
Result<std::tuple<std::size_t, std::size_t, std::size_t>> Tensor::dims3() const {
  return shape().dims3();
}
Result<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> Tensor::dims4() const {
  return shape().dims4();
}
Result<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t, std::size_t>>
Tensor::dims5() const {
  return shape().dims5();
}

Result<void> Tensor::check_dim(std::size_t dim, std::string_view op) const {
  if (dim >= rank()) {
    return tl::unexpected(
        Error::dimension_out_of_range(shape(), static_cast<int32_t>(dim), std::string(op)));
  }
  return {};
}

Result<Shape> Tensor::same_shape_binary_op(const Tensor& rhs, std::string_view op) const {
  if (shape() != rhs.shape()) {
    return tl::unexpected(Error::binary_shape_mismatch(shape(), rhs.shape(), std::string(op)));
  }
  return shape();
}

Result<Tensor> Tensor::get(std::size_t i) const {
  if (rank() == 0) return *this;
  const Tensor row = TRY(narrow(0, i, 1));
  std::vector<std::size_t> rest(dims().begin() + 1, dims().end());
  return row.reshape(Shape(std::move(rest)));
}

Result<Tensor> Tensor::get_on_dim(Dim dim, std::size_t index) const {
  const std::size_t d = TRY(dim.to_index(shape(), "get_on_dim"));
  const Tensor slice = TRY(narrow(d, index, 1));
  return slice.squeeze(d);
}

// ---- BackpropOp (backprop.h): its records hold tensors ----

BackpropOp BackpropOp::new1(const Tensor& arg, std::string name) {
  if (!arg.track_op()) return BackpropOp();
  return BackpropOp(std::make_shared<const Node>(Node{std::move(name), {arg}}));
}

BackpropOp BackpropOp::new2(const Tensor& arg1, const Tensor& arg2, std::string name) {
  if (!arg1.track_op() && !arg2.track_op()) return BackpropOp();
  return BackpropOp(std::make_shared<const Node>(Node{std::move(name), {arg1, arg2}}));
}

BackpropOp BackpropOp::new3(const Tensor& arg1, const Tensor& arg2, const Tensor& arg3,
                            std::string name) {
  if (!arg1.track_op() && !arg2.track_op() && !arg3.track_op()) return BackpropOp();
  return BackpropOp(std::make_shared<const Node>(Node{std::move(name), {arg1, arg2, arg3}}));
}

}  // namespace tessra_core
