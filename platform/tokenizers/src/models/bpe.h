// Byte-pair encoding: a piece starts as one symbol per character, then the
// adjacent pair with the best (lowest) merge rank is joined, leftmost first,
// until no pair of the piece has a merge.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/model.h"
#include "support/flat_map.h"
#include "support/string_index.h"

namespace tokenizers {

class Bpe final : public Model {
 public:
  [[nodiscard]] static Result<std::shared_ptr<const Bpe>> build(models::BpeOptions options);

  Result<void> tokenize(std::string_view piece, std::vector<uint32_t>& out) const override;
  std::optional<uint32_t> token_to_id(std::string_view token) const override;
  const std::string* id_to_token(uint32_t id) const override;
  std::size_t vocab_size() const override { return tokens_.size(); }
  std::string name() const override { return "BPE"; }

  // Merges symbols in place; pieces longer than `heap_from` symbols use a
  // heap instead of rescanning (both give the same result).
  void merge(std::vector<uint32_t>& symbols, std::size_t heap_from = 48) const;

 private:
  void merge_scan(std::vector<uint32_t>& symbols) const;
  void merge_heap(std::vector<uint32_t>& symbols) const;
  uint64_t pair_of(uint32_t a, uint32_t b) const { return merges_.get(uint64_t{a} << 32 | b); }

  std::vector<std::string> tokens_;           // by id; empty where no token has that id
  std::vector<uint8_t> present_;              // whether an id has a token
  StringIndex vocab_;                         // text -> id, over tokens_
  FlatMap64 merges_;                          // (left << 32 | right) -> (rank << 32 | merged id)
  std::vector<int32_t> small_chars_;          // code point < 0x800 -> id of that one-character token
  std::array<int32_t, 256> byte_ids_{};       // byte -> id of "<0xXX>"
  bool byte_fallback_ = false, fuse_unk_ = false, ignore_merges_ = false, have_unk_ = false;
  uint32_t unk_id_ = 0;
  uint64_t serial_ = 0;                       // tells this model's cached words from another's
};

}  // namespace tokenizers
