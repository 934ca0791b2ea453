#include "speculative/target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/gguf/gguf_fixture.h"
#include "test_support.h"

namespace corrin_core {
namespace {

using corrin_test::error_text;
using corrin_test::LogCapture;
using corrin_test::unwrap;

constexpr const char* kTarget = "corrin_core::speculative::logging";
const MtpConfig kAssistant{std::nullopt, "org/assistant"};

// A model family without a drafter.
struct PlainModel : SpeculativeTargetMixin {};

// A model family with a drafter that loads with a draft length of 4, or
// fails when told to.
struct DraftingModel : SpeculativeTargetMixin {
  bool fail = false;
  std::optional<MtpConfig> drafter;
  Result<std::optional<SpeculativeAttachment>> attach_speculative(
      std::optional<MtpConfig> mtp) override {
    if (!mtp) {
      drafter.reset();
      return std::optional<SpeculativeAttachment>{};
    }
    if (fail) return tl::unexpected(Error::msg("drafter load failed"));
    drafter = *mtp;
    return std::optional<SpeculativeAttachment>{SpeculativeAttachment{mtp->model_id, 4}};
  }
};

TEST(SpeculativeTargetTest, DefaultsHaveNoDrafter) {
  PlainModel m;
  EXPECT_EQ(error_text(m.attach_speculative(kAssistant)),
            "This model does not support speculative decoding.");
  EXPECT_FALSE(unwrap(m.attach_speculative(std::nullopt)).has_value());
  EXPECT_FALSE(m.has_speculative_proposer());
  EXPECT_FALSE(m.speculative_proposal_len().has_value());
  EXPECT_FALSE(unwrap(m.speculative_propose(SpeculativeProposeBatchCtx{})).has_value());
  EXPECT_FALSE(unwrap(m.speculative_target_hiddens({{0, 1}})).has_value());
}

TEST(SpeculativeTargetTest, AttachLogLineNamesTheConfiguredIdAndTheLengthInForce) {
  LogCapture log(kTarget);
  DraftingModel m;
  // n_predict absent in the settings: the log shows what the load decided.
  unwrap(attach_speculative_to(m, SpeculativeConfig{MtpConfig{std::nullopt, "./local/mtp"}}, true));
  EXPECT_TRUE(log.has("info Speculative decoding enabled: MTP assistant `./local/mtp` with n_predict=4"));
  ASSERT_TRUE(m.drafter.has_value());
  EXPECT_EQ(m.drafter->model_id, "./local/mtp");
}

TEST(SpeculativeTargetTest, PipelineAttachRules) {
  struct Case {
    const char* name;
    std::optional<MtpConfig> mtp;
    bool paged;
    bool model_fails;
    std::string error;  // "" for success
    bool logged;
  };
  const std::vector<Case> cases = {
      {"assistant without paged cache", kAssistant, false, false,
       "MTP speculative decoding currently requires PagedAttention for this pipeline.", false},
      {"assistant with paged cache", kAssistant, true, false, "", true},
      {"model failure passed back unchanged", kAssistant, true, true, "drafter load failed",
       false},
      {"no assistant needs no paged cache", std::nullopt, false, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(kTarget);
    DraftingModel m;
    m.fail = c.model_fails;
    auto r = attach_speculative_to(m, SpeculativeConfig{c.mtp}, c.paged);
    if (c.error.empty())
      EXPECT_TRUE(r.has_value());
    else
      EXPECT_EQ(error_text(r), c.error);
    EXPECT_EQ(log.lines().size(), c.logged ? 1u : 0u);
    EXPECT_EQ(m.drafter.has_value(), c.error.empty() && c.mtp.has_value());
  }
  // Refused for want of a paged cache: the model is never asked.
  DraftingModel m;
  m.drafter = MtpConfig{2, "earlier"};
  EXPECT_FALSE(attach_speculative_to(m, SpeculativeConfig{kAssistant}, false).has_value());
  EXPECT_EQ(m.drafter->model_id, "earlier");
}

class GgufSpeculativeTest : public corrin_test::TempDirTest {};

TEST_F(GgufSpeculativeTest, GgufPipelineRefusesEveryAttach) {
  namespace gt = pipeline::gguf_test;
  const auto path = gt::write_gguf(dir_ / "m.gguf", gt::tiny_file(gt::tiny_metadata()));
  pipeline::GGUFLoader loader(gt::qwen_settings("org/tiny-GGUF", {"m.gguf"}),
                              gt::fake_qwen_builders(nullptr));
  pipeline::SharedPipeline handle = unwrap(loader.load_model_from_path(
      gt::gguf_paths({path}), utils::ModelDType(), Device::cpu(), true, gt::no_mapping(),
      std::nullopt, std::nullopt));
  for (const auto& config : {SpeculativeConfig{kAssistant}, SpeculativeConfig{}}) {
    EXPECT_EQ(error_text(handle->lock()->attach_speculative(config)),
              "This pipeline does not support speculative decoding attachment.");
  }
}

}  // namespace
}  // namespace corrin_core
