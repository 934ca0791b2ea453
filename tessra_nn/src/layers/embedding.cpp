#include "tessra_nn/embedding.h"

#include <vector>

namespace tessra_nn {

Result<Tensor> Embedding::forward(const Tensor& ids) const {
  std::vector<std::size_t> out_dims = ids.dims();
  out_dims.push_back(hidden_size_);
  const Tensor flat = TRY(ids.flatten_all());
  const Tensor rows = TRY(embeddings_.index_select(flat, 0));
  return rows.reshape(Shape(std::move(out_dims)));
}

Result<Embedding> embedding(std::size_t in_size, std::size_t out_size, const VarBuilder& vb) {
  Tensor table = TRY(vb.get_with_hints_dtype(Shape{in_size, out_size}, "weight",
                                             Init(Init::Normal{0.0, 1.0}), vb.dtype));
  return Embedding(std::move(table), out_size);
}

}  // namespace tessra_nn
