// Embedding: rows of a (vocabulary, hidden) table picked by integer ids.
#pragma once

#include <cstddef>
#include <utility>

#include "tessra_core/error.h"
#include "tessra_core/module.h"
#include "tessra_core/tensor.h"
#include "tessra_nn/var_builder.h"

namespace tessra_nn {

// Holds a shared handle on the table; copying the layer copies no data.
// Read-only; forward may run on several threads at once.
class Embedding final : public tessra_core::Module {
 public:
  // hidden_size is the table's second dimension.
  Embedding(Tensor embeddings, std::size_t hidden_size)
      : embeddings_(std::move(embeddings)), hidden_size_(hidden_size) {}

  const Tensor& embeddings() const { return embeddings_; }
  std::size_t hidden_size() const { return hidden_size_; }

  // ids of any shape and integer type -> shape of ids followed by
  // hidden_size. An id not below the vocabulary size fails with the row
  // selection's invalid-index error.
  [[nodiscard]] Result<Tensor> forward(const Tensor& ids) const override;

 private:
  Tensor embeddings_;
  std::size_t hidden_size_;
};

// The table "weight" of shape (in_size, out_size) from the builder (hint:
// normal, mean 0, standard deviation 1; the builder's element type). A failed
// request is returned unchanged.
[[nodiscard]] Result<Embedding> embedding(std::size_t in_size, std::size_t out_size,
                                          const VarBuilder& vb);

}  // namespace tessra_nn
