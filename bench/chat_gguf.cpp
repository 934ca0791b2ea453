// chat_gguf MODEL.gguf "prompt" [max_tokens]
//
// Builds the model from a local GGUF file through the programming interface,
// streams the answer to standard output and prints the decoding speed. The
// engine's log and the figures go to standard error, so standard output holds
// the answer alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "corrin_sdk/gguf.h"

int main(int argc, char** argv) {
  // The engine's log targets take the default logger's sinks when they are
  // first used, so this must come before anything is loaded.
  spdlog::set_default_logger(spdlog::stderr_color_mt("chat_gguf"));
  if (argc < 3) {
    std::cerr << "usage: chat_gguf MODEL.gguf \"prompt\" [max_tokens]\n";
    return 2;
  }
  const std::filesystem::path path = std::filesystem::absolute(argv[1]);
  std::size_t max_tokens = 128;
  if (argc > 3) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || v == 0) {
      std::cerr << "max_tokens must be a positive number\n";
      return 2;
    }
    max_tokens = static_cast<std::size_t>(v);
  }

  const auto load_start = std::chrono::steady_clock::now();
  auto model = corrin_sdk::GgufModelBuilder(path.parent_path().string(), {path.filename().string()})
                   .with_token_source(corrin_core::pipeline::TokenSource{
                       corrin_core::pipeline::TokenSource::NoToken{}})
                   .build();
  if (!model) {
    std::cerr << "model loading failed: " << model.error().message() << "\n";
    return 1;
  }
  const double load_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();
  std::cerr << "loaded in " << load_s << " s\n";

  corrin_core::SamplingParams sampling;
  sampling.max_len = max_tokens;
  auto stream = model->stream_chat_request(
      corrin_sdk::RequestBuilder{}.set_sampling(sampling).add_message(
          corrin_sdk::TextMessageRole::user(), argv[2]));
  if (!stream) {
    std::cerr << stream.error().to_string() << "\n";
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> first;
  std::size_t tokens = 0;
  bool done = false;
  while (!done) {
    auto r = stream->next();
    if (!r) break;
    if (auto* chunk = std::get_if<corrin_core::response::Chunk>(&r->value)) {
      if (!first) first = std::chrono::steady_clock::now();
      ++tokens;
      for (const auto& c : chunk->chunk.choices) {
        if (c.delta.content) std::cout << *c.delta.content << std::flush;
        if (c.finish_reason) done = true;
      }
      continue;
    }
    auto result = std::move(*r).as_result();
    if (!result) {
      std::cerr << "\n" << corrin_sdk::Error::from_response_err(std::move(result.error())).to_string()
                << "\n";
      return 1;
    }
    done = true;
  }
  const auto end = std::chrono::steady_clock::now();
  std::cout << "\n";
  const double total = std::chrono::duration<double>(end - start).count();
  std::cerr << tokens << " tokens in " << total << " s: " << (tokens / total) << " tokens/s";
  if (first && tokens > 1) {
    const double decode = std::chrono::duration<double>(end - *first).count();
    std::cerr << " (first token after " << std::chrono::duration<double>(*first - start).count()
              << " s; decoding " << ((tokens - 1) / decode) << " tokens/s)";
  }
  std::cerr << "\n";
  return 0;
}
