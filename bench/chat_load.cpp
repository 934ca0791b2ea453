// chat_load [MODEL.gguf] [runs] [max_tokens]
//
// The chat engine's road as the application takes it: loads the default
// model preset from a hub cache (a temporary cache whose snapshot holds
// MODEL.gguf under the preset's repository and file name, offline), then
// streams one reply. Prints, per run in this one process, the time from the
// load call to a ready model, the time from the reply call to its first
// chunk, and the whole reply. The first run is the process's first (cold
// engine); later runs replace the loaded model as a second load does.
//
// MODEL.gguf defaults to /tmp/qwen2_bench_q4k.gguf (make it with
//   python3 tools/make_gguf.py --preset qwen2.5-1.5b --type Q4_K -o FILE).
// Random weights: the reply text means nothing, only its timing does.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "zorel/inference/engine.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// <cache>/models--org--name/{blobs/<id>, refs/main, snapshots/<rev>/<file>},
// the blob a hard link to (or, across file systems, a link to) the model.
bool make_cache(const fs::path& cache, const zorel::GgufModelConfig& preset,
                const fs::path& model) {
  std::string folder = "models--" + preset.model_id;
  for (std::size_t p = folder.find('/'); p != std::string::npos; p = folder.find('/'))
    folder.replace(p, 1, "--");
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  const std::string blob_id(64, 'a');
  const fs::path repo = cache / folder;
  std::error_code ec;
  fs::create_directories(repo / "blobs", ec);
  fs::create_directories(repo / "refs", ec);
  fs::create_directories(repo / "snapshots" / rev, ec);
  const fs::path blob = repo / "blobs" / blob_id;
  fs::create_hard_link(model, blob, ec);
  if (ec) {
    ec.clear();
    fs::create_symlink(model, blob, ec);
    if (ec) {
      std::cerr << "cannot place the model in the cache: " << ec.message() << "\n";
      return false;
    }
  }
  fs::create_symlink(fs::path("../../blobs") / blob_id, repo / "snapshots" / rev / preset.files.at(0),
                     ec);
  if (ec) {
    std::cerr << "cannot make the snapshot entry: " << ec.message() << "\n";
    return false;
  }
  FILE* f = std::fopen((repo / "refs" / "main").c_str(), "w");
  if (!f) return false;
  std::fputs(rev.c_str(), f);
  std::fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path model = fs::absolute(argc > 1 ? argv[1] : "/tmp/qwen2_bench_q4k.gguf");
  const int runs = argc > 2 ? std::atoi(argv[2]) : 2;
  const int max_tokens = argc > 3 ? std::atoi(argv[3]) : 16;
  if (!fs::is_regular_file(model) || runs < 1 || max_tokens < 1) {
    std::cerr << "usage: chat_load [MODEL.gguf] [runs>=1] [max_tokens>=1]\n";
    return 2;
  }

  std::string tmpl = (fs::temp_directory_path() / "chat-load-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::cerr << "cannot make a temporary folder\n";
    return 1;
  }
  const fs::path home = tmpl;
  const zorel::GgufModelConfig preset = zorel::GgufModelConfig::qwen25_1_5b();
  int status = 0;
  if (!make_cache(home / "hub", preset, model)) {
    status = 1;
  } else {
    ::setenv("HF_HOME", home.c_str(), 1);
    ::setenv("HF_HUB_CACHE", (home / "hub").c_str(), 1);
    ::setenv("HUGGINGFACE_HUB_CACHE", (home / "hub").c_str(), 1);
    ::setenv("HF_HUB_OFFLINE", "1", 1);
    ::setenv("ZOREL_DISABLE_PULSE", "1", 1);

    auto engine = zorel::ChatEngine::with_app_id(std::nullopt);
    zorel::SamplingConfig sampling;
    sampling.temperature = 0.7;
    sampling.top_p = 0.95;
    sampling.max_tokens = static_cast<uint64_t>(max_tokens);
    std::printf("model %s (%.0f MB), %d new tokens per reply\n", model.c_str(),
                static_cast<double>(fs::file_size(model)) / 1e6, max_tokens);
    std::printf("%-4s %14s %14s %14s %8s\n", "run", "load->ready ms", "first chunk ms",
                "reply ms", "chunks");
    for (int run = 1; run <= runs && status == 0; ++run) {
      const auto load_start = Clock::now();
      auto took = engine->load_gguf_model(preset, sampling, "You are a helpful assistant.");
      const double load_ms = ms_since(load_start);
      if (!took) {
        std::cerr << took.error().message() << "\n";
        status = 1;
        break;
      }
      const auto reply_start = Clock::now();
      auto rx = engine->stream_message("Tell me about the sea.");
      if (!rx) {
        std::cerr << rx.error().message() << "\n";
        status = 1;
        break;
      }
      double first_ms = -1;
      int chunks = 0;
      std::optional<std::string> failure;
      while (auto c = rx->recv()) {
        if (first_ms < 0) first_ms = ms_since(reply_start);
        if (!c->done) ++chunks;
        if (c->done && c->finish_reason && c->finish_reason->starts_with("error"))
          failure = c->finish_reason;
      }
      const double reply_ms = ms_since(reply_start);
      if (failure) {
        std::cerr << *failure << "\n";
        status = 1;
      }
      std::printf("%-4d %14.1f %14.1f %14.1f %8d\n", run, load_ms, first_ms, reply_ms, chunks);
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return status;
}
