// Moving the step's sequences' caches into the model's batch cache before a
// forward pass and back out after it.
//
// Before the pass either clone_in_cache stacks the sequences' caches along
// the batch axis, or set_none_cache empties the model's cache (or, for a
// normal cache with preallocation, sizes it from the sequences' preallocated
// caches). After it clone_out_cache gives each sequence views of its rows.
// The managers hold no state; they run on the engine thread inside the
// pipeline step and lock the model's cache for the replacement. They have no
// error channel: a broken invariant between scheduler and caches stops the
// process (tessra_core::Panic).
#pragma once

#include <cstddef>
#include <span>

#include "kv_cache/either_cache.h"
#include "sequence/sequence.h"

namespace corrin_core {

class DeviceMapper;

// What a manager reads of a pipeline: the model's cache, the metadata's layer
// count and flags, and the device mapper. Every pipeline type builds one.
struct CacheManagerTarget {
  EitherCache* cache = nullptr;
  std::size_t num_hidden_layers = 0;
  bool is_xlora = false;
  bool no_kv_cache = false;
  const DeviceMapper* mapper = nullptr;  // absent: every layer on the CPU
};

class CacheManager {
 public:
  virtual ~CacheManager() = default;
  virtual void clone_in_cache(const CacheManagerTarget& pipeline,
                              std::span<Sequence* const> seqs) const = 0;
  virtual void clone_out_cache(const CacheManagerTarget& pipeline,
                               std::span<Sequence* const> seqs) const = 0;
  virtual void set_none_cache(const CacheManagerTarget& pipeline, std::span<Sequence* const> seqs,
                              bool load_preallocated_cache) const = 0;
};

// For models whose EitherCache is Normal.
class NormalCacheManager final : public CacheManager {
 public:
  void clone_in_cache(const CacheManagerTarget& pipeline,
                      std::span<Sequence* const> seqs) const override;
  void clone_out_cache(const CacheManagerTarget& pipeline,
                       std::span<Sequence* const> seqs) const override;
  void set_none_cache(const CacheManagerTarget& pipeline, std::span<Sequence* const> seqs,
                      bool load_preallocated_cache) const override;
};

// For models whose EitherCache is Full; the preallocation flag is not used.
class FullCacheManager final : public CacheManager {
 public:
  void clone_in_cache(const CacheManagerTarget& pipeline,
                      std::span<Sequence* const> seqs) const override;
  void clone_out_cache(const CacheManagerTarget& pipeline,
                       std::span<Sequence* const> seqs) const override;
  void set_none_cache(const CacheManagerTarget& pipeline, std::span<Sequence* const> seqs,
                      bool load_preallocated_cache) const override;
};

}  // namespace corrin_core
