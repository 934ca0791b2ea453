// Stand-ins for what the sampling tests need around a sequence: a grammar
// engine whose grammars accept one fixed token sequence, a pipeline with a
// small piece vocabulary, a prefix cache that counts, and sequence builders.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/sampling.h"
#include "sequence/sequence.h"
#include "test_util.h"

namespace corrin_core::testing {

// The token sequence every grammar of the factory accepts, then the matcher
// stops; the stopped matcher allows only `eos`.
struct ScriptGrammar {
  std::vector<uint32_t> accept;
  uint32_t eos = 0;
  std::size_t mask_len = 0;  // the mask's length (may exceed the vocabulary)
  std::vector<uint32_t> also_allowed;  // in every mask, never accepted by validation
};

class ScriptMatcher final : public GrammarMatcher {
 public:
  explicit ScriptMatcher(ScriptGrammar g) : g_(std::move(g)) {}
  bool is_stopped() const override { return pos_ >= g_.accept.size(); }
  GrammarResult<std::size_t> validate_tokens(std::span<const uint32_t> tokens) override {
    std::size_t n = 0;
    while (n < tokens.size() && pos_ + n < g_.accept.size() && g_.accept[pos_ + n] == tokens[n]) ++n;
    return n;
  }
  GrammarResult<TokenMask> compute_mask() override {
    TokenMask mask(g_.mask_len);
    if (is_stopped())
      mask.allow(g_.eos);
    else
      mask.allow(g_.accept[pos_]);
    for (uint32_t id : g_.also_allowed) mask.allow(id);
    ++masks;
    return mask;
  }
  GrammarResult<void> consume_token(uint32_t token) override {
    if (is_stopped() || g_.accept[pos_] != token) return tl::unexpected(std::string("token refused"));
    ++pos_;
    ++consumed;
    return {};
  }
  std::size_t consumed = 0;
  std::size_t masks = 0;

 private:
  ScriptGrammar g_;
  std::size_t pos_ = 0;
};

class ScriptParser final : public GrammarParser {
 public:
  explicit ScriptParser(ScriptGrammar g) : g_(std::move(g)) {}
  GrammarResult<std::unique_ptr<GrammarMatcher>> new_matcher() const override {
    return std::unique_ptr<GrammarMatcher>(std::make_unique<ScriptMatcher>(g_));
  }

 private:
  ScriptGrammar g_;
};

// Token i is pieces[i]; the ids in `special` have their text only when
// special tokens are asked for.
class PieceFactory final : public GrammarParserFactory {
 public:
  PieceFactory(std::vector<std::string> pieces, std::set<uint32_t> special)
      : pieces_(std::move(pieces)), special_(std::move(special)) {}

  std::vector<uint8_t> token_bytes(uint32_t token, bool include_special) const override {
    if (token >= pieces_.size() || (special_.count(token) && !include_special)) return {};
    return {pieces_[token].begin(), pieces_[token].end()};
  }
  GrammarResult<std::shared_ptr<const GrammarParser>> create_parser(const TopLevelGrammar&) const override {
    ++compiled;
    if (fail_compile) return tl::unexpected(std::string("bad grammar"));
    return std::shared_ptr<const GrammarParser>(std::make_shared<ScriptParser>(script));
  }

  ScriptGrammar script;
  bool fail_compile = false;
  mutable std::atomic<int> compiled{0};

 private:
  std::vector<std::string> pieces_;
  std::set<uint32_t> special_;
};

class FakePipeline final : public SamplingPipeline {
 public:
  FakePipeline(std::vector<std::string> pieces, std::set<uint32_t> special = {})
      : factory(std::make_shared<PieceFactory>(pieces, special)),
        tok(std::make_shared<PieceTokenizer>(pieces)),
        vocab(pieces.size()) {}

  SamplingMetadata get_metadata() const override {
    return {eos, with_factory ? factory : nullptr, max_seq_len};
  }
  std::string name() const override { return "test-model"; }
  std::shared_ptr<const Tokenizer> tokenizer() const override { return tok; }
  void reset_non_granular_state() override { ++resets; }
  std::optional<RecurrentSnapshots> snapshot_recurrent_state(const Sequence&) override {
    return std::nullopt;
  }

  std::shared_ptr<PieceFactory> factory;
  std::shared_ptr<PieceTokenizer> tok;
  std::size_t vocab;
  std::vector<uint32_t> eos;
  std::size_t max_seq_len = 4096;
  bool with_factory = true;
  int resets = 0;
};

class CountingPrefixCacher final : public PrefixCacher {
 public:
  void add_sequence(Sequence& seq, std::optional<RecurrentSnapshots>) override { added.push_back(seq.id); }
  tessra_core::Result<std::size_t> evict_caches() override {
    if (fail_evict) return tl::unexpected(Error::msg("evict failed"));
    return std::size_t{0};
  }
  std::vector<std::size_t> added;
  bool fail_evict = false;
};

// A greedy sampler (no temperature) with `top_n` alternatives.
inline Sampler greedy_sampler(std::size_t top_n = 0,
                              std::vector<std::shared_ptr<const CustomLogitsProcessor>> processors = {}) {
  return unwrap(Sampler::create(std::nullopt, top_n, nullptr, {}, {}, {}, {}, -1, 1.0, 0.0, {},
                                std::move(processors)));
}

// A logits row of `vocab` values favouring `token`, shaped [1, 1, vocab].
inline Tensor favour(std::size_t vocab, uint32_t token, float second = -1.0f) {
  tessra_core::Vec<float> v(vocab, 0.0f);
  for (std::size_t i = 0; i < vocab; ++i) v[i] = static_cast<float>(i % 5) * 0.01f;
  if (second >= 0.0f && token + 1 < vocab) v[token + 1] = second;
  v[token] = 5.0f;
  return unwrap(Tensor::from_vec(std::move(v), tessra_core::Shape{1, 1, vocab}, tessra_core::Device::cpu()));
}

struct SeqOptions {
  std::vector<uint32_t> prompt = {0};
  std::optional<std::size_t> max_len;
  std::vector<uint32_t> stop_tokens;
  std::vector<std::string> stop_strings;
  std::unique_ptr<ToolCallState> tools;
  bool return_logprobs = false;
  std::size_t id = 7;
  std::size_t response_index = 0;
  std::vector<std::shared_ptr<const CustomLogitsProcessor>> processors;

  SeqOptions&& with_prompt(std::vector<uint32_t> v) && { prompt = std::move(v); return std::move(*this); }
  SeqOptions&& with_max_len(std::size_t n) && { max_len = n; return std::move(*this); }
  SeqOptions&& with_stop_tokens(std::vector<uint32_t> v) && { stop_tokens = std::move(v); return std::move(*this); }
  SeqOptions&& with_stop_strings(std::vector<std::string> v) && { stop_strings = std::move(v); return std::move(*this); }
  SeqOptions&& with_tools(std::unique_ptr<ToolCallState> t) && { tools = std::move(t); return std::move(*this); }
  SeqOptions&& with_logprobs() && { return_logprobs = true; return std::move(*this); }
  SeqOptions&& with_processor(std::shared_ptr<const CustomLogitsProcessor> p) && {
    processors.push_back(std::move(p));
    return std::move(*this);
  }
};

inline std::unique_ptr<Sequence> make_seq(const rt::Sender<Response>& tx, const SharedGroup& group,
                                          SeqOptions o = {}) {
  SequenceParams p;
  p.tokens = std::move(o.prompt);
  p.id = o.id;
  p.created = 1700000000;
  p.response_sender = tx;
  p.stop_tokens = std::move(o.stop_tokens);
  p.stop_strings = std::move(o.stop_strings);
  p.max_len = o.max_len;
  p.return_logprobs = o.return_logprobs;
  p.response_index = o.response_index;
  p.tool_call_state = std::move(o.tools);
  auto seq = Sequence::new_waiting(std::move(p), greedy_sampler(o.return_logprobs ? 2 : 0, std::move(o.processors)),
                                   group);
  seq->set_state(SequenceState::of(SequenceState::Kind::Completion));
  return seq;
}

// Every message queued on the channel now.
inline std::vector<Response> drain(rt::Receiver<Response>& rx) {
  std::vector<Response> out;
  while (auto r = rx.try_recv()) out.push_back(std::move(*r));
  return out;
}

template <class P>
const P& payload(const Response& r) {
  const P* p = std::get_if<P>(&r.value);
  if (!p) throw std::runtime_error("unexpected response kind " + std::to_string(r.value.index()));
  return *p;
}

}  // namespace corrin_core::testing
