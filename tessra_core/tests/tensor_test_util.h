// Small helpers shared by the tests of the Tensor operations.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessra_core/tensor.h"
#include "test_util.h"

namespace tessra_core {

// A contiguous CPU tensor holding v under `shape`.
template <class T = float>
Tensor tensor(std::vector<T> v, const Shape& shape, bool is_variable = false) {
  return from_storage(Storage(CpuStorage::from_slice<T>(std::span<const T>(v))), shape,
                      BackpropOp(), is_variable);
}

// A contiguous tensor holding start, start + 1, ... under `shape`.
template <class T = float>
Tensor iota(const Shape& shape, T start = T(0), bool is_variable = false) {
  Vec<T> v(shape.elem_count());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<T>(start + static_cast<T>(i));
  return from_storage(Storage(CpuStorage::from_vec(std::move(v))), shape, BackpropOp(),
                      is_variable);
}

// The elements in row-major order of the tensor's own layout, read straight
// from the storage.
template <class T = float>
std::vector<T> values(const Tensor& t) {
  const StorageReadGuard g = t.storage();
  const Vec<T>& data = *g->get_if<CpuStorage>()->get_if<T>();
  std::vector<T> out;
  StridedIndex index = t.strided_index();
  std::size_t offset = 0;
  while (index.next(offset)) out.push_back(data[offset]);
  return out;
}

// The elements of a contiguous tensor, read as one row from its start.
template <class T = float>
std::vector<T> flat(const Tensor& t) {
  const Tensor all = t.view_with_layout(
      Layout::contiguous_with_offset(Shape{t.elem_count()}, t.layout().start_offset()),
      BackpropOp());
  return ok(all.to_vec1<T>());
}

// "<success>" or the error's message.
template <class R>
std::string message(const R& r) {
  return r ? std::string("<success>") : err(r).message();
}

}  // namespace tessra_core
