// What the engine and the programming interface add to each generated token:
// one model file loaded once, then, alternately in every round, a streamed
// answer through the programming interface (the road bench_chat_gguf takes)
// and the same number of prompt and decode steps run directly on the
// pipeline's own model (what bench_qwen2_decode times). Medians of the rounds.
//
//   bench_sdk_overhead MODEL.gguf [rounds] [max_tokens] ["prompt"] [temperature]
//
// Without a temperature the request carries none and the engine samples at
// its default; 0 makes it greedy.
//
// The thread count is the tensor library's (TESSRA_NUM_THREADS). Weights of
// generated test files are random, so the answer is noise; only speed counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "corrin.h"
#include "corrin_sdk/gguf.h"
#include "device_map/device_map.h"
#include "kv_cache/either_cache.h"
#include "model_builder_trait.h"
#include "pipeline/gguf/gguf_pipeline.h"
#include "pipeline/gguf/loader_builder.h"
#include "pipeline/loaders/auto_device_map_params.h"
#include "tessra_core/thread_placement.h"
#include "utils/normal.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessra_core::Device;
using tessra_core::Tensor;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

template <class T>
T must(corrin_core::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

struct Streamed {
  std::size_t tokens = 0;         // chunks with text
  std::size_t prompt_tokens = 0;  // from the final usage
  double first = 0;               // request to first chunk
  double per_token = 0;           // between the first and the last chunk
};

Streamed stream_once(const corrin_sdk::Model& model, const std::string& prompt,
                     std::size_t max_tokens, std::optional<double> temperature) {
  corrin_core::SamplingParams sampling = corrin_sdk::RequestBuilder::default_sampling();
  sampling.max_len = max_tokens;
  sampling.temperature = temperature;
  const auto start = Clock::now();
  auto stream = model.stream_chat_request(
      corrin_sdk::RequestBuilder{}.set_sampling(sampling).add_message(
          corrin_sdk::TextMessageRole::user(), prompt));
  if (!stream) {
    std::fprintf(stderr, "%s\n", stream.error().to_string().c_str());
    std::exit(1);
  }
  Streamed s;
  Clock::time_point first, last;
  for (bool done = false; !done;) {
    auto r = stream->next();
    if (!r) break;
    auto* chunk = std::get_if<corrin_core::response::Chunk>(&r->value);
    if (!chunk) break;
    const auto now = Clock::now();
    if (s.tokens == 0) first = now;
    last = now;
    ++s.tokens;
    if (chunk->chunk.usage) s.prompt_tokens = chunk->chunk.usage->prompt_tokens;
    for (const auto& c : chunk->chunk.choices) done |= c.finish_reason.has_value();
  }
  s.first = std::chrono::duration<double>(first - start).count();
  if (s.tokens > 1)
    s.per_token = std::chrono::duration<double>(last - first).count() / double(s.tokens - 1);
  return s;
}

Tensor ids(std::size_t n, uint32_t seed) {
  std::vector<uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = (seed + 7919u * i) % 150000u;
  return Tensor::from_slice(std::span<const uint32_t>(v), tessra_core::Shape{1, n}, Device::cpu())
      .value();
}

void reset(corrin_core::pipeline::GGUFTextModel& m) {
  auto g = m.cache().normal();
  for (auto& c : g->caches) c.reset();
}

struct Direct {
  double prompt = 0;     // the prompt's forward pass
  double per_token = 0;  // one decode step
};

// The prompt and decode steps on the pipeline's model, holding the pipeline's
// lock as an engine step does; the model's cache is left empty.
Direct direct_once(const corrin_core::SharedPipeline& pipe, std::size_t prompt,
                   std::size_t steps, uint32_t seed) {
  auto guard = pipe->lock_spin();
  auto& model = *dynamic_cast<corrin_core::pipeline::GGUFPipeline&>(*guard).model().weights;
  reset(model);
  Direct d;
  std::vector<std::size_t> off = {0};
  std::vector<std::pair<std::size_t, std::size_t>> ctx = {{prompt - 1, 1}};
  Tensor in = ids(prompt, seed);
  auto t = Clock::now();
  corrin_core::pipeline::GGUFForwardArgs args;
  args.input_ids = &in;
  args.seqlen_offsets = off;
  args.context_lens = ctx;
  must(model.forward(args), "prompt");
  d.prompt = since(t);
  t = Clock::now();
  for (std::size_t i = 0; i < steps; ++i) {
    off = {prompt + i};
    ctx = {{0, 1}};
    Tensor one = ids(1, seed + static_cast<uint32_t>(i));
    args.input_ids = &one;
    must(model.forward(args), "decode");
  }
  d.per_token = steps ? since(t) / double(steps) : 0.0;
  reset(model);
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_default_logger(spdlog::stderr_color_mt("sdk_overhead"));
  // With CORRIN_DEBUG=1 the engine logs each step's wall time at info level.
  spdlog::set_level(std::getenv("CORRIN_DEBUG") ? spdlog::level::info : spdlog::level::warn);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL.gguf [rounds] [max_tokens] [\"prompt\"] [temperature]\n",
                 argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::size_t max_tokens = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;
  const std::string prompt =
      argc > 4 ? argv[4] : "Write a short story about a robot who learns to paint.";
  const std::optional<double> temperature =
      argc > 5 ? std::optional<double>(std::atof(argv[5])) : std::nullopt;
  if (rounds < 1 || max_tokens < 2) {
    std::fprintf(stderr, "rounds must be at least 1 and max_tokens at least 2\n");
    return 2;
  }
  const std::filesystem::path path = std::filesystem::absolute(argv[1]);

  // The GGUF model builder's own steps, keeping a handle to the pipeline.
  using namespace corrin_core;
  auto loader = pipeline::GGUFLoaderBuilder(std::nullopt, std::nullopt,
                                            path.parent_path().string(),
                                            {path.filename().string()}, std::nullopt, false,
                                            std::nullopt)
                    .build();
  const auto t0 = Clock::now();
  SharedPipeline pipe = must(
      loader->load_model_from_hf(
          std::nullopt, pipeline::TokenSource{pipeline::TokenSource::NoToken{}},
          utils::ModelDType(), Device::cpu(), true,
          DeviceMapSetting{AutoDeviceMapParams{AutoDeviceMapParams::Text{4096, 1}}},
          std::nullopt, std::nullopt),
      "load");
  AddModelConfig add;
  add.engine_config = corrin_sdk::build_engine_config(false, std::nullopt, std::nullopt, {},
                                                      false, 16);
  corrin_sdk::Model model = must(
      corrin_sdk::build_model_from_pipeline(pipe, must(corrin_sdk::default_scheduler_config(32),
                                                       "scheduler"),
                                            std::move(add)),
      "engine");
  std::printf("threads %zu, load %.1f s\n", tessra_core::tessra_num_threads(), since(t0));

  // The machine may be shared: each round's two figures are taken close
  // together, so the median of the per-round ratios and the ratio of the
  // best rounds say more than a ratio of two medians.
  std::vector<double> sdk_tok, dir_tok, ratio, sdk_first, dir_prompt;
  for (int r = -1; r < rounds; ++r) {  // one warm-up round
    // A different first word each round keeps the prefix cache from
    // answering the prompt.
    const Streamed s = stream_once(model, std::to_string(r + 2) + ". " + prompt, max_tokens,
                                   temperature);
    if (s.tokens < 2 || s.prompt_tokens == 0) {
      std::fprintf(stderr, "the answer ended after %zu tokens; try another prompt\n", s.tokens);
      return 1;
    }
    const Direct d = direct_once(pipe, s.prompt_tokens, s.tokens - 1, 11u + unsigned(r));
    if (r < 0) continue;
    std::printf("round %d: prompt %zu tokens, %zu generated; per token sdk %.2f ms, "
                "model %.2f ms\n",
                r, s.prompt_tokens, s.tokens, s.per_token * 1e3, d.per_token * 1e3);
    std::fflush(stdout);
    sdk_tok.push_back(s.per_token);
    dir_tok.push_back(d.per_token);
    ratio.push_back(s.per_token / d.per_token);
    sdk_first.push_back(s.first);
    dir_prompt.push_back(d.prompt);
  }
  const double st = median(sdk_tok), dt = median(dir_tok);
  std::printf("decode per token (medians): through the SDK %.2f ms (%.2f tok/s), model alone "
              "%.2f ms (%.2f tok/s)\n",
              st * 1e3, 1.0 / st, dt * 1e3, 1.0 / dt);
  const double best_s = *std::min_element(sdk_tok.begin(), sdk_tok.end());
  const double best_d = *std::min_element(dir_tok.begin(), dir_tok.end());
  std::printf("overhead per token: median of rounds %+.1f%%, "
              "best rounds %+.1f%% (%.2f vs %.2f ms)\n",
              (median(ratio) - 1.0) * 100.0, (best_s / best_d - 1.0) * 100.0, best_s * 1e3,
              best_d * 1e3);
  std::printf("prompt: first token through the SDK %.3f s, model's prompt pass %.3f s\n",
              median(sdk_first), median(dir_prompt));
  return 0;
}
