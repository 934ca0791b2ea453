// A small model for the engine's tests and a harness that runs an engine on
// its own thread.
//
// FakeModel: two attention layers whose keys and values are the token ids
// (one head of size 1), so the cache moves of the real step are exercised.
// Its answer is fixed: after a prompt of n tokens it writes the tokens of
// "ab a" and then its end-of-sequence token, whatever the prompt. The logits
// put all weight on that token, so sampling at any temperature gives it. A
// switch makes the forward pass fail; sampling decodes through a small token
// table while the model's metadata offers no grammar compiler; a latch can hold the first step until
// the test opens it. The tokenizer is the tests' small BPE one without a
// post-processor, the chat template writes each message's content followed
// by a line break.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "kv_cache/cache_manager.h"
#include "kv_cache/either_cache.h"
#include "paged_attention/config.h"
#include "pipeline/chat_template/processing.h"
#include "pipeline/inputs_processor/forward_context.h"
#include "pipeline/inputs_processor/text_models_inputs_processor.h"
#include "pipeline/sampling.h"
#include "test_support.h"
#include "utils/test_tokenizer.h"
#include "utils/tokenizer.h"

namespace corrin_core::engine_test {

using pipeline::GeneralMetadata;
using pipeline::Pipeline;
using tessra_core::Shape;
using tessra_core::Vec;

inline constexpr std::size_t kLayers = 2;
inline constexpr std::size_t kVocab = 12;
inline constexpr uint32_t kEos = 11;  // "<|im_end|>"
inline constexpr std::size_t kMaxSeqLen = 32;
// "ab a": "ab", " ", "a".
inline const std::vector<uint32_t> kAnswer = {4, 3, 0};

class FakeConfig final : public ModelConfigLike {
 public:
  std::size_t max_seq_len() const override { return kMaxSeqLen; }
  std::size_t num_layers() const override { return kLayers; }
  std::size_t hidden_size() const override { return 1; }
  std::size_t num_kv_heads() const override { return 1; }
  std::size_t num_attn_heads() const override { return 1; }
  std::size_t k_head_dim() const override { return 1; }
  std::size_t v_head_dim() const override { return 1; }
};

// The tests' tokenizer without the post-processor that puts <s> in front, so
// that an empty text has no tokens.
inline std::shared_ptr<utils::LibraryTokenizer> fake_tokenizer() {
  std::string json = corrin_test::tokenizer_json();
  const auto from = json.find("\"post_processor\": {");
  const auto to = json.find("\"decoder\"");
  json.replace(from, to - from, "\"post_processor\": null,\n  ");
  return std::make_shared<utils::LibraryTokenizer>(std::make_shared<const tokenizers::Tokenizer>(
      corrin_test::unwrap(utils::tokenizer_from_hub_json(json))));
}

// The token table sampling decodes with; it compiles no grammars.
class FakeTokenTable final : public GrammarParserFactory {
 public:
  std::vector<uint8_t> token_bytes(uint32_t token, bool include_special) const override {
    static const std::vector<std::string> texts = {"a", "b", "c", " ", "ab", "\n", "",  "c",
                                                   "",  "",  "<s>", "<|im_end|>"};
    if (token >= texts.size()) return {};
    if (token >= 10 && !include_special) return {};
    return {texts[token].begin(), texts[token].end()};
  }
  GrammarResult<std::shared_ptr<const GrammarParser>> create_parser(
      const TopLevelGrammar&) const override {
    return tl::unexpected(std::string("this model compiles no grammars"));
  }
};

// Opens once; every wait after that returns at once.
class Gate {
 public:
  void open() {
    {
      std::lock_guard l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class FakeModel final : public Pipeline {
 public:
  FakeModel() : tok_(fake_tokenizer()) {
    auto meta = std::make_shared<GeneralMetadata>();
    meta->num_hidden_layers = kLayers;
    meta->max_seq_len = kMaxSeqLen;
    meta->eos_tokens = {kEos};
    meta->model_metadata = std::make_shared<FakeConfig>();
    meta_ = meta;
    auto t = std::make_shared<pipeline::ChatTemplate>();
    t->chat_template = pipeline::ChatTemplateValue{
        std::string("{% for m in messages %}{{ m.content }}\n{% endfor %}")};
    template_ = t;
  }

  // ---- test controls and records (engine thread writes, test reads after sync) ----
  std::atomic<int> failing_steps{0};           // the next this many forward passes fail
  std::shared_ptr<Gate> reached_first_step;    // opened when the first step begins
  bool template_without_text = false;  // set before the engine starts
  std::shared_ptr<Gate> hold_first_step;  // the first step waits for it when set
  std::atomic<std::size_t> steps{0};
  std::atomic<std::size_t> largest_prompt_batch{0};
  std::mutex record_mutex;
  std::vector<std::pair<std::string, std::string>> cache_plans;  // per step: before, after

  Device device() const override { return Device::cpu(); }
  std::shared_ptr<Tokenizer> tokenizer() const override { return tok_; }
  std::string name() const override { return "fake-model"; }
  std::shared_ptr<const GeneralMetadata> get_metadata() const override { return meta_; }
  std::shared_ptr<pipeline::Processor> get_processor() const override {
    return std::make_shared<pipeline::BasicProcessor>();
  }
  std::shared_ptr<pipeline::InputsProcessor> inputs_processor() const override {
    return std::make_shared<pipeline::TextInputsProcessor>();
  }
  std::shared_ptr<const pipeline::ChatTemplate> get_chat_template() const override {
    if (template_without_text) return std::make_shared<pipeline::ChatTemplate>();
    return template_;
  }
  Result<void> re_isq_model(IsqType) override {
    return tl::unexpected(Error::msg("not quantized"));
  }
  void clone_in_cache(pipeline::SeqRefs seqs) override {
    NormalCacheManager().clone_in_cache(target(), seqs);
  }
  void clone_out_cache(pipeline::SeqRefs seqs) override {
    NormalCacheManager().clone_out_cache(target(), seqs);
  }
  void set_none_cache(pipeline::SeqRefs seqs, bool, bool load_preallocated) override {
    NormalCacheManager().set_none_cache(target(), seqs, load_preallocated);
  }
  EitherCache& cache() override { return cache_; }

  Result<pipeline::ForwardInputsResult> forward_inputs(pipeline::BoxedInputs boxed,
                                                       bool) override {
    if (steps.fetch_add(1) == 0) {
      if (reached_first_step) reached_first_step->open();
      if (hold_first_step) hold_first_step->wait();
    }
    if (failing_steps.fetch_sub(1) > 0) return tl::unexpected(Error::msg("the model broke"));
    pipeline::ModelInputs in = TRY(boxed.take<pipeline::ModelInputs>());
    const auto [b, l] = TRY(in.input_ids.dims2());
    Tensor kv = TRY(TRY(in.input_ids.to_dtype(tessra_core::DType::F32)).reshape(Shape{b, 1, l, 1}));
    {
      auto normal = cache_.normal();
      for (std::size_t layer = 0; layer < kLayers; ++layer)
        (void)TRY(normal->caches[layer].append(kv, kv));
    }
    Vec<float> v(b * l * kVocab, 0.0f);
    Tensor x = TRY(Tensor::from_vec(std::move(v), Shape{b, l, kVocab}, Device::cpu()));
    return pipeline::ForwardInputsResult(
        pipeline::ForwardInputsResult::CausalGeneration{TRY(pipeline::extract_logits(x, in.context_lens))});
  }

  Result<void> sample_causal_gen(pipeline::SeqRefs seqs, std::vector<Tensor>,
                                 PrefixCacheManagerV2& prefix, bool eos_stop_disabled,
                                 const SharedRng& rng) override {
    std::vector<Tensor> rows;
    for (Sequence* s : seqs) {
      const std::size_t n = s->tokens.size() - s->prompt_len;
      const uint32_t next = n < kAnswer.size() ? kAnswer[n] : kEos;
      Vec<float> v(kVocab, 0.0f);
      v[next] = 60.0f;
      rows.push_back(TRY(Tensor::from_vec(std::move(v), Shape{1, kVocab}, Device::cpu())));
    }
    if (seqs.front()->is_prompt()) {
      std::size_t cur = largest_prompt_batch.load();
      while (seqs.size() > cur && !largest_prompt_batch.compare_exchange_weak(cur, seqs.size())) {
      }
    }
    SamplingSide side(*this);
    PrefixSide cacher(prefix);
    return pipeline::sample_and_add_toks(side, seqs, std::move(rows), cacher, eos_stop_disabled,
                                         rng);
  }
  pipeline::ModelCategory category() const override {
    return {pipeline::ModelCategory::Text{}};
  }

 private:
  struct SamplingSide final : SamplingPipeline {
    explicit SamplingSide(FakeModel& m) : m_(m) {}
    SamplingMetadata get_metadata() const override {
      static const auto table = std::make_shared<const FakeTokenTable>();
      return {m_.meta_->eos_tokens, table, m_.meta_->max_seq_len};
    }
    std::string name() const override { return m_.name(); }
    std::shared_ptr<const Tokenizer> tokenizer() const override { return m_.tok_; }
    void reset_non_granular_state() override {}
    std::optional<RecurrentSnapshots> snapshot_recurrent_state(const Sequence&) override {
      return std::nullopt;
    }
    FakeModel& m_;
  };
  struct PrefixSide final : PrefixCacher {
    explicit PrefixSide(PrefixCacheManagerV2& p) : p_(p) {}
    void add_sequence(Sequence& seq, std::optional<RecurrentSnapshots>) override {
      p_.add_sequence(seq, std::nullopt);
    }
    Result<std::size_t> evict_caches() override { return p_.evict_caches(); }
    PrefixCacheManagerV2& p_;
  };

  CacheManagerTarget target() { return CacheManagerTarget{&cache_, kLayers, false, false, nullptr}; }

  std::shared_ptr<utils::LibraryTokenizer> tok_;
  std::shared_ptr<const GeneralMetadata> meta_;
  std::shared_ptr<const pipeline::ChatTemplate> template_;
  EitherCache cache_ = EitherCache::normal_cache(NormalCache::new_(kLayers, 4096));
};

// Every response of one request up to and including its last one.
struct Answer {
  std::vector<Response> responses;
  const Response& last() const { return responses.back(); }
  template <class P>
  const P* last_as() const {
    return std::get_if<P>(&responses.back().value);
  }
  // The streamed content, joined.
  std::string streamed_text() const {
    std::string out;
    for (const auto& r : responses)
      if (const auto* c = std::get_if<response::Chunk>(&r.value))
        for (const auto& ch : c->chunk.choices)
          if (ch.delta.content) out += *ch.delta.content;
    return out;
  }
};

// True for the response that ends a request's answer.
inline bool is_final(const Response& r) {
  if (const auto* c = std::get_if<response::Chunk>(&r.value)) {
    for (const auto& ch : c->chunk.choices)
      if (!ch.finish_reason) return false;
    return true;
  }
  if (const auto* c = std::get_if<response::CompletionChunk>(&r.value)) {
    for (const auto& ch : c->chunk.choices)
      if (!ch.finish_reason) return false;
    return true;
  }
  return true;
}

// The text of a validation or internal error response.
inline std::string error_text_of(const Response& r) {
  if (const auto* v = std::get_if<response::ValidationError>(&r.value)) return v->error.message();
  if (const auto* i = std::get_if<response::InternalError>(&r.value)) return i->error.message();
  return "<not an error response>";
}

// An engine over a FakeModel, its loop on a thread of its own.
class EngineHarness {
 public:
  explicit EngineHarness(std::size_t max_batch = 8, bool start = true,
                         std::function<void(EngineParams&)> adjust = {}) {
    auto owned = std::make_unique<FakeModel>();
    model = owned.get();
    auto [tx, rx] = rt::channel<Request>(64);
    requests = tx;
    EngineParams p;
    p.tx = tx;
    p.rx = std::move(rx);
    p.pipeline = std::make_shared<Locked<Pipeline>>(std::move(owned));
    p.config = SchedulerConfig{SchedulerConfig::DefaultScheduler{SchedulingMethod::fixed(max_batch)}};
    if (adjust) adjust(p);
    engine = corrin_test::unwrap(Engine::create(std::move(p)));
    if (start) this->start();
  }
  ~EngineHarness() { stop(); }

  void start() {
    loop = std::thread([e = engine] { e->run(); });
  }
  void stop() {
    if (!loop.joinable()) return;
    (void)requests.send(Request{Request::Terminate{}});
    loop.join();
  }

  // A chat request with one user message, on a fresh response channel.
  std::pair<std::unique_ptr<NormalRequest>, rt::Receiver<Response>> chat(std::string content,
                                                                        bool streaming = false) {
    auto [tx, rx] = rt::channel<Response>(16);
    auto r = std::make_unique<NormalRequest>();
    r->messages.value = RequestMessage::Chat{{ChatMessage{{"role", std::string("user")},
                                                          {"content", std::move(content)}}},
                                             std::nullopt,
                                             std::nullopt};
    r->response = tx;
    r->is_streaming = streaming;
    return {std::move(r), std::move(rx)};
  }

  void send(std::unique_ptr<NormalRequest> r) {
    ASSERT_TRUE(requests.send(Request{std::move(r)}).has_value());
  }

  // Responses until the final one; a generous bound guards against a hang.
  static Answer collect(rt::Receiver<Response>& rx) {
    Answer a;
    while (true) {
      auto r = rx.recv_for(std::chrono::seconds(60));
      if (!r) {
        ADD_FAILURE() << "no final response";
        return a;
      }
      const bool done = is_final(*r);
      a.responses.push_back(std::move(*r));
      if (done) return a;
    }
  }

  FakeModel* model = nullptr;  // the engine's pipeline
  rt::Sender<Request> requests;
  std::shared_ptr<Engine> engine;
  std::thread loop;
};

// A tokenization round trip: when its reply is in, every request sent before
// it has been dispatched.
inline void sync_with(EngineHarness& h) {
  auto [ttx, trx] = rt::channel<Result<std::vector<uint32_t>>>(1);
  TokenizationRequest t;
  t.text = std::string("a");
  t.response = ttx;
  ASSERT_TRUE(h.requests.send(Request{std::move(t)}).has_value());
  ASSERT_TRUE(trx.recv_for(std::chrono::seconds(60)).has_value());
}

}  // namespace corrin_core::engine_test
