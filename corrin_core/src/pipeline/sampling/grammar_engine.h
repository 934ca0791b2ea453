// The grammar-constrained decoding library as the sampling step sees it: a
// parser factory built from the tokenizer (which compiles a grammar into a
// parser and decodes single token ids through its token trie), and a matcher
// that follows one sequence's tokens through a compiled grammar.
//
// No library implements this yet; the sampling code is written against these
// few operations so that one can be plugged in behind them. Failures of the
// library are its own message texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tessra_core/error.h"
#include "tools/grammar.h"

namespace corrin_core {

// A failure of the decoding library: its message text.
template <class T>
using GrammarResult = tl::expected<T, std::string>;

// The set of token ids a grammar allows next, as a bit set over the ids
// 0 .. size()-1. A mask may be longer than a model's logits row.
class TokenMask {
 public:
  TokenMask() = default;
  explicit TokenMask(std::size_t size) : size_(size), words_((size + 63) / 64, 0) {}

  std::size_t size() const { return size_; }
  void allow(uint32_t id) {
    if (id < size_) words_[id / 64] |= uint64_t{1} << (id % 64);
  }
  bool is_allowed(uint32_t id) const {
    return id < size_ && (words_[id / 64] >> (id % 64) & 1) != 0;
  }
  // Calls f(id) for every allowed id, in increasing order.
  template <class F>
  void for_each_allowed(F&& f) const {
    for (std::size_t w = 0; w < words_.size(); ++w) {
      uint64_t bits = words_[w];
      while (bits != 0) {
        const int bit = __builtin_ctzll(bits);
        f(static_cast<uint32_t>(w * 64 + static_cast<std::size_t>(bit)));
        bits &= bits - 1;
      }
    }
  }

 private:
  std::size_t size_ = 0;
  std::vector<uint64_t> words_;
};

// Follows one sequence through a compiled grammar. It is the sequence's
// recognizer; used by one thread at a time.
class GrammarMatcher : public SequenceRecognizer {
 public:
  // The grammar has ended: nothing but the end-of-sequence token may follow.
  virtual bool is_stopped() const = 0;
  // How many of `tokens`, taken from the first, the grammar would accept in a
  // row from the current position; the position does not move.
  [[nodiscard]] virtual GrammarResult<std::size_t> validate_tokens(std::span<const uint32_t> tokens) = 0;
  // The tokens allowed next; once stopped, only the end-of-sequence token.
  [[nodiscard]] virtual GrammarResult<TokenMask> compute_mask() = 0;
  // Advances past one token, which must be allowed.
  [[nodiscard]] virtual GrammarResult<void> consume_token(uint32_t token) = 0;
};

// A compiled grammar; matchers over it are independent of each other.
class GrammarParser {
 public:
  virtual ~GrammarParser() = default;
  [[nodiscard]] virtual GrammarResult<std::unique_ptr<GrammarMatcher>> new_matcher() const = 0;
};

// Built once per model from its tokenizer; shared by every sequence.
// Implementations must be safe to use from several threads.
struct GrammarParserFactory {
  virtual ~GrammarParserFactory() = default;
  // The bytes of one token through the token trie; special tokens (markers
  // such as <tool_call>) give their text only when `include_special` is set,
  // and no bytes otherwise. An unknown id gives no bytes.
  virtual std::vector<uint8_t> token_bytes(uint32_t token, bool include_special) const = 0;
  [[nodiscard]] virtual GrammarResult<std::shared_ptr<const GrammarParser>> create_parser(
      const TopLevelGrammar& grammar) const = 0;
};

// Compiles `grammar` and starts a matcher at its beginning.
[[nodiscard]] GrammarResult<std::unique_ptr<GrammarMatcher>> constraint_from_llg_grammar(
    const GrammarParserFactory& factory, const TopLevelGrammar& grammar);

// The sequence recognizer as a grammar matcher; null when there is none or
// it is of another kind.
inline GrammarMatcher* as_grammar_matcher(const std::unique_ptr<SequenceRecognizer>& r) {
  return dynamic_cast<GrammarMatcher*>(r.get());
}

}  // namespace corrin_core
