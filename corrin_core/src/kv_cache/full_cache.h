// The full cache: per layer one optional (K, V) pair that grows by
// concatenation (the X-LoRA models' cache, with a second set of layers for
// the classifier's scaling pass and the latest adapter scalings), and the two
// transfers that stack a step's sequences' rows into it and split them out.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "kv_cache/locked.h"
#include "sequence/sequence.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core {

using tessra_core::Result;
using tessra_core::Tensor;

// One optional (K, V) pair per layer; absent: nothing cached for the layer.
using LayerCaches = std::vector<std::optional<KvPair>>;

class Cache {
 public:
  // One absent entry per layer; with X-LoRA also the classifier's layers and
  // an absent scalings cell.
  static Cache new_(std::size_t layers, bool is_xlora);

  // The locks are taken by repeated attempts with a thread yield.
  Locked<LayerCaches>::Guard lock() const;
  // Stops the process ("No X-LoRA cache.") on a cache without X-LoRA layers.
  Locked<LayerCaches>::Guard xlora_lock() const;
  // Stops the process ("No X-LoRA scalings cache.") without scalings.
  Locked<std::optional<Tensor>>::Guard get_scalings_cache() const;
  bool is_xlora() const { return xlora_layers_ != nullptr; }

  // Appends k and v to the entry along axis 2 (or stores them when it is
  // empty) and returns the contiguous pair to attend over.
  [[nodiscard]] static Result<KvPair> update_kv_cache(std::optional<KvPair>& entry,
                                                      const Tensor& k, const Tensor& v);
  // As update_kv_cache, first cutting a cached entry longer than the window
  // to its last window - 1 positions, and the mask likewise (its last
  // window - 1 columns and a column of ones).
  [[nodiscard]] static Result<std::tuple<Tensor, Tensor, std::optional<Tensor>>>
  update_kv_cache_sliding_window(std::optional<KvPair>& entry, const Tensor& k, const Tensor& v,
                                 std::optional<Tensor> mask,
                                 std::optional<std::size_t> sliding_window);

 private:
  SharedLocked<LayerCaches> layers_;
  SharedLocked<LayerCaches> xlora_layers_;
  SharedLocked<std::optional<Tensor>> scalings_;
};

// Which per-sequence list the transfers use: full_cache (Sequence::layer_cache)
// or xlora_cache.
enum class SeqCacheKind : uint8_t { Main, XLora };

// Replaces the model's list by the sequences' entries stacked along the batch
// axis (a layer any sequence lacks becomes absent). The sequences of one step
// have equal cached lengths; a failed concatenation stops the process.
void clone_in_cache(std::size_t num_layers, LayerCaches& model,
                    std::span<Sequence* const> seqs, SeqCacheKind kind);
// Gives each sequence its batch row of every present model layer (views).
void clone_out_cache(std::size_t num_layers, const LayerCaches& model,
                     std::span<Sequence* const> seqs, SeqCacheKind kind);

}  // namespace corrin_core
