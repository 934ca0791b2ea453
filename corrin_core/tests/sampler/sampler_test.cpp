#include "corrin_core/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>

#include "test_util.h"

namespace corrin_core {
namespace {

using testing::error_text;
using testing::row;
using testing::unwrap;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Settings {
  std::optional<double> temperature = 1.0;
  int64_t top_k = -1;
  double top_p = 1.0;
  double min_p = 0.0;
  std::optional<float> frequency{}, presence{}, repetition{};
  std::optional<DrySamplingParams> dry{};
  std::unordered_map<uint32_t, float> bias{};
  std::size_t top_n = 0;
  std::shared_ptr<const Tokenizer> tokenizer{};
};

Sampler make(const Settings& s) {
  return unwrap(Sampler::create(s.temperature, s.top_n, s.tokenizer, s.frequency, s.presence,
                                s.repetition, s.dry, s.top_k, s.top_p, s.min_p, s.bias, {}));
}

std::vector<float> penalized(const Sampler& s, std::vector<float> logits,
                             const std::vector<uint32_t>& ctx) {
  unwrap(s.apply_penalties_in_place(logits, ctx));
  return logits;
}

// ---- penalties ----

TEST(SamplerPenalties, FrequencyPresenceRepetitionFollowTheirRules) {
  struct Case {
    const char* name;
    Settings s;
    std::vector<float> want;
  };
  // logits [1, 2, -1, 0.5], context [1, 1, 2]: token 1 seen twice, token 2 once.
  Settings all;
  all.frequency = 0.5f;
  all.presence = 0.25f;
  all.repetition = 2.0f;
  Settings freq_only;
  freq_only.frequency = 0.5f;
  Settings rep_one;  // repetition exactly 1 leaves seen tokens to the others
  rep_one.frequency = 0.5f;
  rep_one.presence = 0.25f;
  rep_one.repetition = 1.0f;
  Settings rep_only;
  rep_only.repetition = 2.0f;
  const std::vector<Case> cases = {
      // token 1: 2 - 0.5*2 - 0.25 = 0.75 > 0 -> / 2 = 0.375
      // token 2: -1 - 0.5 - 0.25 = -1.75 <= 0 -> * 2 = -3.5
      {"all three", all, {1.0f, 0.375f, -3.5f, 0.5f}},
      {"frequency only", freq_only, {1.0f, 1.0f, -1.5f, 0.5f}},
      {"repetition one", rep_one, {1.0f, 0.75f, -1.75f, 0.5f}},
      {"repetition only", rep_only, {1.0f, 1.0f, -2.0f, 0.5f}},
      {"none", Settings{}, {1.0f, 2.0f, -1.0f, 0.5f}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(penalized(make(c.s), {1.0f, 2.0f, -1.0f, 0.5f}, {1, 1, 2}), c.want) << c.name;
  }
}

TEST(SamplerPenalties, OutOfVocabularyIdsAreSkippedAndBiasComesLast) {
  Settings s;
  s.repetition = 2.0f;
  s.bias = {{0, 1.5f}, {1, -0.5f}, {99, 10.0f}};
  // Token 7 is beyond the vocabulary of 3 in both the context and the bias.
  // token 1: 4 / 2 = 2, then -0.5 -> 1.5 (the bias is added after the penalty).
  EXPECT_EQ(penalized(make(s), {0.0f, 4.0f, 1.0f}, {7, 1}), (std::vector<float>{1.5f, 1.5f, 1.0f}));
}

TEST(SamplerPenalties, EmptyContextIsAnError) {
  std::vector<float> logits = {1.0f};
  EXPECT_EQ(error_text(make(Settings{}).apply_penalties_in_place(logits, {})),
            "Penalty context is empty, this should not happen.");
}

TEST(SamplerPenalties, ApplyPenaltiesGivesACpuRow) {
  Settings s;
  s.presence = 1.0f;
  const Tensor t = unwrap(make(s).apply_penalties({3.0f, 3.0f}, std::vector<uint32_t>{0}));
  EXPECT_EQ(unwrap(t.to_vec1<float>()), (std::vector<float>{2.0f, 3.0f}));
}

class SamplerDry : public ::testing::Test {
 protected:
  // Tokens 0..9 are the digits; 10 is a line feed, used as the breaker.
  Sampler make_dry() {
    Settings s;
    s.tokenizer = std::make_shared<testing::PieceTokenizer>(std::vector<std::string>{
        "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "\n", "a"});
    s.dry = DrySamplingParams{{"\n"}, 2, 0.8f, 1.75f};
    return make(s);
  }
};

TEST_F(SamplerDry, BreakerTextBecomesTheLastTokenOfItsEncoding) {
  const Sampler s = make_dry();
  ASSERT_TRUE(s.dry_params());
  EXPECT_EQ(s.dry_params()->sequence_breakers, (std::unordered_set<uint32_t>{10}));
}

TEST_F(SamplerDry, MatchOfLengthFourSubtractsMultiplierTimesBaseSquared) {
  // Last token 8 occurred at 3, followed by 9; the three tokens before each
  // 8 agree (5 6 7), so the match length is 4: 0.8 * 1.75^2 = 2.45.
  const std::vector<uint32_t> ctx = {5, 6, 7, 8, 9, 2, 5, 6, 7, 8};
  std::vector<float> logits(12, 0.0f);
  const auto out = penalized(make_dry(), logits, ctx);
  EXPECT_FLOAT_EQ(out[9], -2.45f);
  for (std::size_t i = 0; i < out.size(); ++i)
    if (i != 9) {
      EXPECT_EQ(out[i], 0.0f) << i;
    }
}

TEST_F(SamplerDry, NoPenaltyWithoutEarlierOccurrenceOrWhenNextIsABreaker) {
  std::vector<float> logits(12, 0.0f);
  // Last token 4 never occurred before.
  EXPECT_EQ(penalized(make_dry(), logits, {1, 2, 3, 4}), logits);
  // The earlier 3 is followed by the breaker: ignored.
  EXPECT_EQ(penalized(make_dry(), logits, {1, 2, 3, 10, 1, 2, 3}), logits);
}

TEST_F(SamplerDry, BreakerInsideTheMatchStopsIt) {
  // 10 sits before both 8s, so the match stops at length 1 (< allowed 2).
  std::vector<float> logits(12, 0.0f);
  EXPECT_EQ(penalized(make_dry(), logits, {10, 8, 9, 10, 8}), logits);
}

TEST(SamplerDryWithoutTokenizer, SettingsAreDropped) {
  Settings s;
  s.dry = DrySamplingParams{{"\n"}, 2, 0.8f, 1.75f};
  EXPECT_FALSE(make(s).dry_params());
}

TEST(SamplerDryWithoutTokenizer, UnencodableBreakerFailsCreation) {
  Settings s;
  s.tokenizer = std::make_shared<testing::PieceTokenizer>(std::vector<std::string>{"a"});
  s.dry = DrySamplingParams{{"\n"}, 2, 0.8f, 1.75f};
  auto r = Sampler::create(s.temperature, 0, s.tokenizer, {}, {}, {}, s.dry, -1, 1.0, 0.0, {}, {});
  EXPECT_EQ(error_text(r), "no piece for \"\n\"");
}

// ---- top-k / top-p / min-p ----

TEST(SamplerFilter, EachControlKeepsExactlyWhatItsRuleKeeps) {
  struct Case {
    const char* name;
    int64_t top_k;
    double top_p, min_p;
    std::vector<float> probs, want;
  };
  const std::vector<Case> cases = {
      {"top-p 0.5 keeps the token that crosses it", -1, 0.5, 0.0,
       {0.4f, 0.3f, 0.2f, 0.1f}, {0.4f, 0.3f, 0.0f, 0.0f}},
      {"top-p 1 is off", -1, 1.0, 0.0, {0.4f, 0.3f, 0.2f, 0.1f}, {0.4f, 0.3f, 0.2f, 0.1f}},
      {"top-p 0 is off", -1, 0.0, 0.0, {0.4f, 0.3f, 0.2f, 0.1f}, {0.4f, 0.3f, 0.2f, 0.1f}},
      {"min-p removes at equality", -1, 1.0, 0.5,
       {0.4f, 0.2f, 0.3f, 0.1f}, {0.4f, 0.0f, 0.3f, 0.0f}},
      {"min-p 0 is off", -1, 1.0, 0.0, {0.4f, 0.2f, 0.3f, 0.1f}, {0.4f, 0.2f, 0.3f, 0.1f}},
      {"top-k 2", 2, 1.0, 0.0, {0.1f, 0.4f, 0.2f, 0.3f}, {0.0f, 0.4f, 0.0f, 0.3f}},
      {"top-k 0 keeps all", 0, 1.0, 0.0, {0.1f, 0.4f, 0.2f, 0.3f}, {0.1f, 0.4f, 0.2f, 0.3f}},
      {"top-k -1 keeps all", -1, 1.0, 0.0, {0.1f, 0.4f, 0.2f, 0.3f}, {0.1f, 0.4f, 0.2f, 0.3f}},
      {"top-k beyond the vocabulary", 10, 1.0, 0.0, {0.1f, 0.4f, 0.5f}, {0.1f, 0.4f, 0.5f}},
      {"top-k then top-p", 3, 0.6, 0.0, {0.1f, 0.4f, 0.2f, 0.3f}, {0.0f, 0.4f, 0.0f, 0.3f}},
      {"all equal, top-p half", -1, 0.5, 0.0, {0.25f, 0.25f, 0.25f, 0.25f}, {}},
  };
  for (const auto& c : cases) {
    Settings s;
    s.top_k = c.top_k;
    s.top_p = c.top_p;
    s.min_p = c.min_p;
    std::vector<float> probs = c.probs;
    make(s).filter_top_kp_min_p(probs);
    if (c.want.empty()) {
      // Ties: which two survive is not defined, but exactly two do.
      EXPECT_EQ(std::count(probs.begin(), probs.end(), 0.25f), 2) << c.name;
      EXPECT_EQ(std::count(probs.begin(), probs.end(), 0.0f), 2) << c.name;
    } else {
      EXPECT_EQ(probs, c.want) << c.name;
    }
  }
}

TEST(SamplerFilter, PartialSortTopK) {
  std::vector<float> probs = {0.1f, 0.4f, 0.2f, 0.3f};
  using P = std::vector<std::pair<uint32_t, float>>;
  EXPECT_EQ(Sampler::partial_sort_top_k(probs, 2, true), (P{{1, 0.4f}, {3, 0.3f}}));
  EXPECT_EQ(probs, (std::vector<float>{0.0f, 0.4f, 0.0f, 0.3f}));

  std::vector<float> keep = {0.1f, 0.4f, 0.2f, 0.3f};
  EXPECT_EQ(Sampler::partial_sort_top_k(keep, 2, false), (P{{1, 0.4f}, {3, 0.3f}}));
  EXPECT_EQ(keep, (std::vector<float>{0.1f, 0.4f, 0.2f, 0.3f}));
  EXPECT_EQ(Sampler::partial_sort_top_k(keep, 9, true),
            (P{{1, 0.4f}, {3, 0.3f}, {2, 0.2f}, {0, 0.1f}}));
  EXPECT_TRUE(Sampler::partial_sort_top_k(keep, 0, true).empty());
  std::vector<float> none;
  EXPECT_TRUE(Sampler::partial_sort_top_k(none, 3, true).empty());

  // The selection is right for long rows too (heap and selection paths).
  for (std::size_t k : {5u, 300u}) {
    std::vector<float> big(1000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>((i * 7919) % 1000);
    const auto top = Sampler::partial_sort_top_k(big, k, true);
    ASSERT_EQ(top.size(), k);
    for (std::size_t i = 0; i < k; ++i) EXPECT_EQ(top[i].second, 999.0f - i);
    EXPECT_EQ(std::count(big.begin(), big.end(), 0.0f), static_cast<long>(1000 - k));
  }
}

// ---- drawing ----

TEST(SamplerGreedy, TemperatureZeroTakesTheArgmaxWithTiesToTheHighestId) {
  struct Case {
    const char* name;
    std::optional<double> temperature;
    std::vector<float> logits;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {"plain", 0.0, {1.0f, 3.0f, 2.0f}, 1},
      {"tie", 0.0, {1.0f, 3.0f, 3.0f, 2.0f}, 2},
      {"all equal", 0.0, {0.5f, 0.5f, 0.5f}, 2},
      {"below 1e-7", 5e-8, {4.0f, 1.0f}, 0},
      {"no temperature", std::nullopt, {0.0f, 1.0f}, 1},
      {"minus infinity", 0.0, {-kInf, 1.0f, -kInf}, 1},
  };
  auto rng = make_shared_rng(0);
  for (const auto& c : cases) {
    Settings s;
    s.temperature = c.temperature;
    const Sampler sampler = make(s);
    EXPECT_TRUE(sampler.is_greedy()) << c.name;
    const auto lp = unwrap(sampler.sample(row(c.logits), std::vector<uint32_t>{0}, false, rng, false));
    EXPECT_EQ(lp.token, c.want) << c.name;
    EXPECT_FALSE(lp.top_logprobs) << c.name;
    EXPECT_FALSE(lp.bytes) << c.name;  // no tokenizer
  }
}

TEST(SamplerGreedy, LogprobIsTheLogOfTheSoftmax) {
  const auto lp = unwrap(make(Settings{.temperature = 0.0})
                             .sample(row({std::log(0.25f), std::log(0.75f)}),
                                     std::vector<uint32_t>{0}, false, make_shared_rng(0), false));
  EXPECT_EQ(lp.token, 1u);
  EXPECT_NEAR(lp.logprob, std::log(0.75f), 1e-6);
}

TEST(SamplerDraw, SeededSamplerIsReproducible) {
  Settings s;
  s.temperature = 0.8;
  const Sampler sampler = make(s);
  const Tensor logits = row({0.3f, 1.2f, -0.4f, 0.9f, 0.0f, 2.0f});
  auto run = [&] {
    auto rng = make_shared_rng(0);
    std::vector<uint32_t> out;
    for (int i = 0; i < 64; ++i)
      out.push_back(unwrap(sampler.sample(logits, std::vector<uint32_t>{0}, false, rng, false)).token);
    return out;
  };
  const auto a = run();
  EXPECT_EQ(a, run());
  EXPECT_GT(std::set<uint32_t>(a.begin(), a.end()).size(), 2u);  // it does draw
}

TEST(SamplerDraw, DrawsFollowTheFilteredWeights) {
  // Top-k 2 leaves weights 0.5 and 0.25 (not renormalised): 2 : 1.
  auto rng = make_shared_rng(0);
  const Sampler sampler = make(Settings{.top_k = 2});
  int counts[4] = {0, 0, 0, 0};
  constexpr int kDraws = 6000;
  for (int i = 0; i < kDraws; ++i) {
    const auto lp = unwrap(sampler.sample_top_kp_min_p({0.5f, 0.15f, 0.25f, 0.1f}, 2, 1.0f, 0.0f,
                                                       false, rng));
    ++counts[lp.token];
  }
  EXPECT_EQ(counts[1] + counts[3], 0);
  EXPECT_NEAR(static_cast<double>(counts[0]) / kDraws, 2.0 / 3.0, 0.03);
}

TEST(SamplerDraw, TopKOfOneIsAlwaysTheMostProbable) {
  auto rng = make_shared_rng(7);
  const Sampler sampler = make(Settings{.temperature = 1.5, .top_k = 1});
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(unwrap(sampler.sample(row({0.1f, 0.2f, 3.0f, 0.3f}), std::vector<uint32_t>{1}, false,
                                    rng, false)).token,
              2u);
}

TEST(SamplerDraw, ImpossibleWeightsFailWithTheirMessages) {
  const Sampler s = make(Settings{});
  auto rng = make_shared_rng(0);
  const std::vector<float> probs = {0.5f, 0.5f, 0.5f};
  struct Case {
    std::vector<float> weights;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{0.0f, 0.0f, 0.0f},
       "All sampling probabilities are zero after filtering (top-k/top-p/min-p)."},
      {{0.2f, kNaN, 0.1f},
       "Invalid sampling probability at index 1: NaN. The model likely produced NaN/Inf logits."},
      {{0.2f, 0.1f, -0.5f},
       "Invalid sampling probability at index 2: -0.5. The model likely produced NaN/Inf logits."},
      {{kInf, 0.1f, 0.0f},
       "Invalid sampling probability at index 0: inf. The model likely produced NaN/Inf logits."},
      {{3e38f, 3e38f, 0.0f},
       "Failed to construct multinomial sampler: A weight is invalid in distribution"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(s.sample_multinomial(c.weights, probs, false, rng)), c.want);
  // Through the whole filter: a NaN row names its first bad index.
  EXPECT_EQ(error_text(s.sample_top_kp_min_p({0.1f, kNaN, kNaN}, -1, 1.0f, 0.0f, false, rng)),
            "Invalid sampling probability at index 1: NaN. The model likely produced NaN/Inf logits.");
  EXPECT_EQ(error_text(s.sample_top_kp_min_p({0.0f, 0.0f}, 1, 1.0f, 0.0f, false, rng)),
            "All sampling probabilities are zero after filtering (top-k/top-p/min-p).");
}

// ---- logits processors ----

class AddToToken : public CustomLogitsProcessor {
 public:
  AddToToken(uint32_t token, float delta, std::vector<std::string>* log, std::string name)
      : token_(token), delta_(delta), log_(log), name_(std::move(name)) {}
  Result<Tensor> apply(const Tensor& logits, std::span<const uint32_t>) const override {
    log_->push_back(name_);
    if (delta_ != delta_) return tl::unexpected(Error::msg("processor failed"));
    auto v = TRY(logits.to_vec1<float>());
    v[token_] += delta_;
    return row(v);
  }

 private:
  uint32_t token_;
  float delta_;
  std::vector<std::string>* log_;
  std::string name_;
};

TEST(SamplerProcessors, RunInOrderAfterThePenaltiesAndStopAtTheFirstError) {
  std::vector<std::string> log;
  auto first = std::make_shared<AddToToken>(0, 5.0f, &log, "first");
  auto second = std::make_shared<AddToToken>(1, 10.0f, &log, "second");
  auto failing = std::make_shared<AddToToken>(1, kNaN, &log, "failing");
  auto make_with = [](std::vector<std::shared_ptr<const CustomLogitsProcessor>> procs) {
    return unwrap(Sampler::create(0.0, 0, nullptr, {}, {}, {}, {}, -1, 1.0, 0.0, {}, procs));
  };
  const Tensor logits = row({0.0f, 0.0f, 1.0f});
  auto rng = make_shared_rng(0);
  EXPECT_EQ(unwrap(make_with({first}).sample(logits, std::vector<uint32_t>{2}, false, rng, false)).token, 0u);
  EXPECT_EQ(unwrap(make_with({first, second}).sample(logits, std::vector<uint32_t>{2}, false, rng, false)).token, 1u);
  log.clear();
  EXPECT_EQ(error_text(make_with({failing, first}).sample(logits, std::vector<uint32_t>{2}, false, rng, false)),
            "processor failed");
  EXPECT_EQ(log, (std::vector<std::string>{"failing"}));
}

// ---- log-probabilities ----

TEST(SamplerLogprobs, TopLogprobsAreReportedOnlyWhenAskedFor) {
  auto tok = std::make_shared<testing::PieceTokenizer>(std::vector<std::string>{"a", "b", "c"});
  const std::vector<float> probs = {0.2f, 0.5f, 0.3f};
  auto rng = make_shared_rng(0);

  Settings two{.temperature = 0.0, .top_n = 2, .tokenizer = tok};
  const auto lp = unwrap(make(two).sample_argmax(row(probs), true));
  EXPECT_EQ(lp.token, 1u);
  EXPECT_EQ(lp.bytes, "b");
  ASSERT_TRUE(lp.top_logprobs);
  ASSERT_EQ(lp.top_logprobs->size(), 2u);
  EXPECT_EQ((*lp.top_logprobs)[0].token, 1u);
  EXPECT_EQ((*lp.top_logprobs)[1].token, 2u);
  EXPECT_FLOAT_EQ((*lp.top_logprobs)[1].logprob, std::log(0.3f));
  EXPECT_EQ((*lp.top_logprobs)[1].bytes, "c");

  EXPECT_FALSE(unwrap(make(two).sample_argmax(row(probs), false)).top_logprobs);
  Settings zero{.temperature = 0.0, .top_n = 0};
  const auto z = unwrap(make(zero).sample_argmax(row(probs), true));
  ASSERT_TRUE(z.top_logprobs);
  EXPECT_TRUE(z.top_logprobs->empty());
}

TEST(SamplerLogprobs, DecodingFailureEndsTheSample) {
  auto tok = std::make_shared<testing::PieceTokenizer>(std::vector<std::string>{"a", "<fail>"});
  Settings s{.temperature = 0.0, .tokenizer = tok};
  EXPECT_EQ(error_text(make(s).sample_argmax(row({0.1f, 0.9f}), false)), "cannot decode token");
}

// ---- speculative helpers ----

TEST(SamplerSpeculative, GreedyGivesOneHotAndTheFullSoftmax) {
  const auto sp = unwrap(make(Settings{.temperature = 0.0})
                             .speculative_probs(row({std::log(0.2f), std::log(0.5f), std::log(0.3f)}),
                                                std::vector<uint32_t>{0}));
  EXPECT_EQ(sp.probs, (std::vector<float>{0.0f, 1.0f, 0.0f}));
  ASSERT_EQ(sp.raw_probs.size(), 3u);
  EXPECT_NEAR(sp.raw_probs[1], 0.5f, 1e-6);
}

TEST(SamplerSpeculative, TopKTwoRenormalises) {
  const auto sp = unwrap(make(Settings{.temperature = 1.0, .top_k = 2})
                             .speculative_probs(row({std::log(0.5f), std::log(0.3f), std::log(0.2f)}),
                                                std::vector<uint32_t>{0}));
  EXPECT_NEAR(sp.probs[0], 0.625f, 1e-6);
  EXPECT_NEAR(sp.probs[1], 0.375f, 1e-6);
  EXPECT_EQ(sp.probs[2], 0.0f);
}

TEST(SamplerSpeculative, NormalizeAndLogprobEdges) {
  std::vector<float> zeros = {0.0f, -1.0f, kNaN};
  EXPECT_EQ(error_text(Sampler::normalize_probs(zeros)),
            "all probabilities are zero in speculative sampling");
  std::vector<float> mixed = {1.0f, kInf, 3.0f, -2.0f};
  unwrap(Sampler::normalize_probs(mixed));
  EXPECT_EQ(mixed, (std::vector<float>{0.25f, 0.0f, 0.75f, 0.0f}));

  const Sampler s = make(Settings{});
  EXPECT_EQ(unwrap(s.logprobs_from_probs(1, std::vector<float>{1.0f, 0.0f}, false)).logprob, -kInf);
  EXPECT_EQ(unwrap(s.logprobs_from_probs(9, std::vector<float>{1.0f}, false)).logprob, -kInf);
}

TEST(SamplerSpeculative, DeterministicChoiceIgnoresOffRangeFilters) {
  const Sampler s = make(Settings{});
  const Tensor probs = row({0.2f, 0.5f, 0.3f});
  for (auto [top_p, min_p] : {std::pair{0.0f, 0.0f}, std::pair{1.0f, 1.0f}}) {
    const auto lp = unwrap(s.sample_speculative_top_kp_min_p(probs, -1, top_p, min_p, false));
    EXPECT_EQ(lp.token, 1u);
    EXPECT_FLOAT_EQ(lp.logprob, std::log(0.5f));
  }
  // Same input, same token, with a temperature-sampling sampler too.
  const Sampler hot = make(Settings{.temperature = 2.0});
  const auto a = unwrap(hot.sample(row({0.0f, 1.0f, 0.5f}), std::vector<uint32_t>{0}, false,
                                   make_shared_rng(0), true));
  const auto b = unwrap(hot.sample(row({0.0f, 1.0f, 0.5f}), std::vector<uint32_t>{0}, false,
                                   make_shared_rng(99), true));
  EXPECT_EQ(a.token, 1u);
  EXPECT_EQ(a.token, b.token);
}

}  // namespace
}  // namespace corrin_core
