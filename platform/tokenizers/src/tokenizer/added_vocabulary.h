// The added tokens of a tokenizer and how they are found in input text:
// leftmost, longest match first; each with its single-word and strip rules.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/flat_map.h"
#include "tokenizers/added_token.h"

namespace tokenizers {

class AddedVocabulary {
 public:
  struct Match {
    std::size_t begin, end;  // the bytes the match takes, strip included
    uint32_t id;
  };

  // Adds tokens whose text is not added yet; `id_of` gives the id for each.
  template <class IdOf>
  std::size_t add(std::span<const AddedToken> tokens, IdOf id_of) {
    std::size_t made = 0;
    for (const AddedToken& t : tokens) {
      if (t.content.empty() || by_content_.contains(t.content)) continue;
      const uint32_t id = id_of(t.content);
      by_content_.emplace(t.content, tokens_.size());
      by_id_.emplace(id, tokens_.size());
      tokens_.push_back(t);
      ids_.push_back(id);
      if (!highest_ || id > *highest_) highest_ = id;
      ++made;
    }
    rebuild();
    return made;
  }

  // Matches in `text` among the tokens whose `normalized` flag equals
  // `normalized`; special tokens only when `parse_special`.
  void find(std::string_view text, bool normalized, bool parse_special, std::vector<Match>& out) const;

  const std::vector<AddedToken>& tokens() const { return tokens_; }
  std::optional<uint32_t> id_of(std::string_view content) const;
  const AddedToken* token_of(uint32_t id) const;
  std::optional<uint32_t> highest_id() const { return highest_; }
  bool empty() const { return tokens_.empty(); }

 private:
  struct Trie {
    FlatMap64 edges;           // (node << 8 | byte) -> child
    std::vector<int32_t> leaf; // node -> index into tokens_, or -1
    std::bitset<256> first;    // bytes a token can start with
  };
  void rebuild();

  std::vector<AddedToken> tokens_;
  std::vector<uint32_t> ids_;
  std::optional<uint32_t> highest_;
  std::unordered_map<std::string, std::size_t> by_content_;
  std::unordered_map<uint32_t, std::size_t> by_id_;
  Trie raw_, normalized_;
};

}  // namespace tokenizers
