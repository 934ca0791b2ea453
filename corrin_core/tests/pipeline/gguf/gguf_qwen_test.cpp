// The built-in Qwen2 model behind the GGUF pipeline: a file with meaningful
// weights and a tokenizer loads through the loader, and greedy prompt and
// completion steps pick the tokens a plain forward pass over the same weights
// prefers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../sampling/fakes.h"
#include "gguf_fixture.h"
#include "models/qwen2_files.h"
#include "prefix_cacher/prefix_cacher.h"

namespace corrin_core::pipeline::gguf_test {
namespace {

namespace qf = corrin_test::qwen2_files;

// The model file with the tiny vocabulary's tokenizer keys added.
std::vector<uint8_t> with_tokenizer(const std::vector<uint8_t>& file) {
  namespace g = tessra_core::gguf_file;
  const g::Content c = unwrap(g::Content::read(std::span<const uint8_t>(file)));
  g::GgufWriter w;
  for (const auto& [k, v] : c.metadata) w.kv(k, v);
  for (const auto& [k, v] : tiny_metadata())
    if (k.starts_with("tokenizer.")) w.kv(k, v);
  std::vector<std::pair<std::string, g::TensorInfo>> infos(c.tensor_infos.begin(),
                                                           c.tensor_infos.end());
  std::sort(infos.begin(), infos.end(),
            [](const auto& a, const auto& b) { return a.second.offset < b.second.offset; });
  for (const auto& [name, info] : infos) {
    const std::size_t n = unwrap(info.elem_count());
    const std::size_t bytes = gf::tensor_bytes(info.dtype, n);
    const auto* start = file.data() + c.data_offset + info.offset;
    const auto& d = info.shape.dims();
    w.tensor(name, info.dtype, std::vector<uint64_t>(d.rbegin(), d.rend()),
             std::vector<uint8_t>(start, start + bytes));
  }
  return w.bytes();
}

std::size_t argmax(const std::vector<float>& v) {
  return static_cast<std::size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

TEST(GGUFQwenPipeline, GreedyStepsFollowThePlainForwardPass) {
  const auto dir = std::filesystem::temp_directory_path() / ("corrin-gguf-qwen-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  qf::Options o;
  o.matrix_type = [](const std::string& name) {
    return name == "token_embd.weight" ? tessra_core::GgmlDType::F32 : tessra_core::GgmlDType::Q8_0;
  };
  const qf::Model m = qf::build(qf::Shape{64, 2, 4, 2, 128, gf::kTiny.vocab}, o);
  const auto path = write_gguf(dir / "qwen.gguf", with_tokenizer(m.bytes));

  GGUFLoader loader(qwen_settings("org/qwen-GGUF", {"qwen.gguf"}));
  SharedPipeline h = unwrap(loader.load_model_from_path(gguf_paths({path}), utils::ModelDType(),
                                                        Device::cpu(), true, no_mapping(),
                                                        std::nullopt, std::nullopt));
  GGUFPipeline& p = as_gguf(h);
  EXPECT_EQ(p.model().variant, GGUFPipeline::Model::Variant::Qwen);
  EXPECT_EQ(p.get_metadata()->num_hidden_layers, 2u);

  auto channel = rt::channel<Response>(64);
  SharedGroup group{SequenceGroup(1, false, true)};
  SequenceParams sp;
  sp.tokens = unwrap(p.tokenizer()->encode("Hello world", false));
  sp.layers = 2;
  sp.response_sender = channel.first;
  sp.max_len = 3;
  auto seq = Sequence::new_waiting(std::move(sp), testing::greedy_sampler(), group);
  seq->set_state(SequenceState::of(SequenceState::Kind::Prompt));
  PrefixCacheManagerV2 cacher(4, true, false);
  SharedRng rng = make_shared_rng(3);
  Sequence* batch[] = {seq.get()};

  std::vector<uint32_t> ids = seq->tokens;
  for (int i = 0; i < 3; ++i) {
    const bool prompt = i == 0;
    const auto before = prompt ? CacheOp::reset(false, false) : CacheOp::clone_in();
    unwrap(p.step(batch, prompt, false, cacher, false, rng,
                  StepCachePlan{StepCachePlan::Instructions{before, CacheOp::clone_out()}}));
    if (prompt) seq->set_state(SequenceState::of(SequenceState::Kind::Completion));
    const auto expected = argmax(qf::reference_logits(m, ids).back());
    ASSERT_EQ(seq->tokens.size(), ids.size() + 1);
    EXPECT_EQ(seq->tokens.back(), expected) << "step " << i;
    ids.push_back(seq->tokens.back());
    if (seq->getstate().kind == SequenceState::Kind::Finished) break;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corrin_core::pipeline::gguf_test
