// A unigram model: the segmentation of a piece with the highest total score
// (Viterbi over a byte trie of the vocabulary). Characters without a token
// become the unknown token (runs of them fused into one), or their <0xXX>
// byte tokens when byte fallback is on.
#pragma once

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/model.h"
#include "support/flat_map.h"

namespace tokenizers {

class Unigram final : public Model {
 public:
  [[nodiscard]] static Result<std::shared_ptr<const Unigram>> build(std::vector<std::pair<std::string, double>> vocab,
                                                                    std::optional<uint32_t> unk_id, bool byte_fallback);

  Result<void> tokenize(std::string_view piece, std::vector<uint32_t>& out) const override;
  std::optional<uint32_t> token_to_id(std::string_view token) const override;
  const std::string* id_to_token(uint32_t id) const override;
  std::size_t vocab_size() const override { return tokens_.size(); }
  std::string name() const override { return "Unigram"; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> tokens_;
  std::vector<double> scores_;
  std::unordered_map<std::string_view, uint32_t, Hash, std::equal_to<>> vocab_;
  FlatMap64 edges_;                 // (node << 8 | byte) -> child node
  std::vector<int32_t> node_token_; // node -> token ending there, or -1
  std::array<int32_t, 256> byte_ids_{};
  std::optional<uint32_t> unk_id_;
  double unk_score_ = 0;
  bool byte_fallback_ = false;
};

}  // namespace tokenizers
