// A tiny Qwen2 GGUF file with real (seeded) weights and the test tokenizer,
// written once per test binary, and the model built from it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "corrin.h"
#include "corrin_sdk/gguf.h"
#include "models/qwen2_files.h"
#include "pipeline/gguf/gguf_fixture.h"

namespace corrin_sdk_test {

namespace qf = corrin_test::qwen2_files;
namespace gt = corrin_core::pipeline::gguf_test;
using corrin_test::unwrap;

// The model file with the tiny vocabulary's tokenizer and template keys.
inline std::vector<uint8_t> with_tokenizer(const std::vector<uint8_t>& file) {
  namespace g = tessra_core::gguf_file;
  const g::Content c = unwrap(g::Content::read(std::span<const uint8_t>(file)));
  g::GgufWriter w;
  for (const auto& [k, v] : c.metadata) w.kv(k, v);
  for (const auto& [k, v] : gt::tiny_metadata())
    if (k.starts_with("tokenizer.")) w.kv(k, v);
  std::vector<std::pair<std::string, g::TensorInfo>> infos(c.tensor_infos.begin(),
                                                           c.tensor_infos.end());
  std::sort(infos.begin(), infos.end(),
            [](const auto& a, const auto& b) { return a.second.offset < b.second.offset; });
  for (const auto& [name, info] : infos) {
    const std::size_t n = unwrap(info.elem_count());
    const std::size_t bytes = gt::gf::tensor_bytes(info.dtype, n);
    const auto* start = file.data() + c.data_offset + info.offset;
    const auto& d = info.shape.dims();
    w.tensor(name, info.dtype, std::vector<uint64_t>(d.rbegin(), d.rend()),
             std::vector<uint8_t>(start, start + bytes));
  }
  return w.bytes();
}

// The bytes of one GGUF file: a tiny Qwen2 chat model (Q8_0 matrices, f32
// embedding) with the test tokenizer and a ChatML template.
inline const std::string& tiny_chat_gguf() {
  static const std::string bytes = [] {
    qf::Options o;
    o.matrix_type = [](const std::string& name) {
      return name == "token_embd.weight" ? tessra_core::GgmlDType::F32
                                         : tessra_core::GgmlDType::Q8_0;
    };
    const qf::Model m = qf::build(qf::Shape{64, 2, 4, 2, 128, gt::gf::kTiny.vocab}, o);
    const std::vector<uint8_t> b = with_tokenizer(m.bytes);
    return std::string(b.begin(), b.end());
  }();
  return bytes;
}

// The folder holding "tiny.gguf".
inline const std::filesystem::path& tiny_model_dir() {
  static const std::filesystem::path dir = [] {
    const auto d = std::filesystem::temp_directory_path() /
                   ("corrin-sdk-" + std::to_string(::getpid()));
    const std::string& bytes = tiny_chat_gguf();
    gt::write_gguf(d / "tiny.gguf", std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return d;
  }();
  return dir;
}

inline corrin_sdk::Model build_tiny_model() {
  return unwrap(corrin_sdk::GgufModelBuilder(tiny_model_dir().string(), {"tiny.gguf"})
                    .with_token_source(corrin_core::pipeline::TokenSource{
                        corrin_core::pipeline::TokenSource::NoToken{}})
                    .build());
}

template <class T>
T sdk_unwrap(corrin_sdk::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    throw std::runtime_error("unwrap of an error");
  }
  return std::move(*r);
}

}  // namespace corrin_sdk_test
