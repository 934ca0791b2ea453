// Chat-template rendering: parsing a template, and rendering it over a
// conversation with tools (the committed golden inputs of the engine's tests),
// as the engine does once per chat request. Run from the source tree or set
// ZOREL_SOURCE_DIR.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "jinja/environment.h"
#include "jinja/functions.h"
#include "jinja/json.h"

namespace {

std::filesystem::path golden_dir() {
  const char* src = std::getenv("ZOREL_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "platform/jinja/tests/golden";
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

jinja::Environment make_env() {
  jinja::Options o;
  o.trim_blocks = true;
  o.lstrip_blocks = true;
  jinja::Environment env(o);
  env.add_function("raise_exception", jinja::raise_exception_function());
  env.add_function("strftime_now", jinja::strftime_now_function());
  return env;
}

void BM_Parse(benchmark::State& state, const char* name) {
  const std::string source = read(golden_dir() / "templates" / (std::string(name) + ".jinja"));
  for (auto _ : state) {
    auto env = make_env();
    if (!env.add_template("chat_template", source)) state.SkipWithError("template does not parse");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

void BM_Render(benchmark::State& state, const char* name, const char* context) {
  auto env = make_env();
  if (!env.add_template("chat_template", read(golden_dir() / "templates" / (std::string(name) + ".jinja")))) {
    state.SkipWithError("template does not parse");
    return;
  }
  const jinja::Value ctx = jinja::from_json(
      nlohmann::ordered_json::parse(read(golden_dir() / "contexts" / (std::string(context) + ".json"))));
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = env.render("chat_template", ctx);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK_CAPTURE(BM_Parse, qwen3_thinking, "qwen3_thinking");
BENCHMARK_CAPTURE(BM_Parse, llama3_tools, "llama3_tools");
BENCHMARK_CAPTURE(BM_Render, qwen3_thinking_tools, "qwen3_thinking", "tools");
BENCHMARK_CAPTURE(BM_Render, llama3_tools_tools, "llama3_tools", "tools");
BENCHMARK_CAPTURE(BM_Render, mistral_tools_tools, "mistral_tools", "tools");
BENCHMARK_CAPTURE(BM_Render, gemma_basic, "gemma", "basic");

}  // namespace

BENCHMARK_MAIN();
