// GGUF files of the default model's shape (Qwen2) for the GGUF tests: the
// "small" and "tiny" shapes, matrices in any weight type (noise bytes), the
// metadata of a qwen2 model, a small byte-level BPE vocabulary with Qwen's
// special tokens, and a ChatML template.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gguf/content.h"
#include "gguf_writer.h"
#include "tessra_core/io/mmap.h"
#include "test_support.h"

namespace corrin_test::gguf_files {

using tessra_core::GgmlDType;
using tessra_core::gguf_file::GgufWriter;
using tessra_core::gguf_file::Value;

struct ModelShape {
  uint32_t hidden, layers, heads, kv_heads, ff, vocab, ctx;
};
inline constexpr ModelShape kSmall{256, 2, 4, 2, 768, 1024, 4096};
inline constexpr ModelShape kTiny{64, 2, 4, 2, 128, 512, 2048};

inline const std::string kChatMl =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\n' + message['content'] "
    "+ '<|im_end|>' + '\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' "
    "}}{% endif %}";

// GPT-2's byte-to-character table: each byte as the UTF-8 text of its
// byte-level character.
inline std::vector<std::string> byte_level_chars() {
  auto utf8 = [](uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s += char(cp);
    } else {
      s += char(0xC0 | (cp >> 6));
      s += char(0x80 | (cp & 0x3F));
    }
    return s;
  };
  std::vector<std::string> out(256);
  uint32_t extra = 0;
  for (uint32_t b = 0; b < 256; ++b) {
    bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
    out[b] = printable ? utf8(b) : utf8(256 + extra++);
  }
  return out;
}

struct Vocab {
  std::vector<std::string> tokens;
  std::vector<int32_t> types;
  std::vector<std::string> merges;
  uint32_t bos, eos, im_start;
};

// The 256 byte tokens, a few merges and their results, filler up to `size`,
// and <|endoftext|> (bos), <|im_start|>, <|im_end|> (eos) as the last three.
inline Vocab byte_level_vocab(uint32_t size) {
  Vocab v;
  v.tokens = byte_level_chars();
  v.merges = {"Ġ w", "o r", "Ġw or", "l d", "Ġwor ld", "H e", "l l", "He ll", "Hell o"};
  for (const char* t : {"Ġw", "or", "Ġwor", "ld", "Ġworld", "He", "ll", "Hell", "Hello"})
    v.tokens.push_back(t);
  while (v.tokens.size() + 3 < size) v.tokens.push_back("filler" + std::to_string(v.tokens.size()));
  v.bos = static_cast<uint32_t>(v.tokens.size());
  v.tokens.push_back("<|endoftext|>");
  v.im_start = v.bos + 1;
  v.tokens.push_back("<|im_start|>");
  v.eos = v.bos + 2;
  v.tokens.push_back("<|im_end|>");
  v.types.assign(v.tokens.size(), 1);
  for (uint32_t id = v.bos; id <= v.eos; ++id) v.types[id] = 3;
  return v;
}

inline Value str_array(const std::vector<std::string>& items) {
  Value::Array a;
  for (const auto& s : items) a.emplace_back(s);
  return Value(std::move(a));
}

inline Value i32_array(const std::vector<int32_t>& items) {
  Value::Array a;
  for (int32_t v : items) a.emplace_back(v);
  return Value(std::move(a));
}

// Adds the "tokenizer.*" keys of a byte-level BPE vocabulary.
inline void add_tokenizer(GgufWriter& w, const Vocab& v, bool with_template = true) {
  w.kv("tokenizer.ggml.model", Value("gpt2"));
  w.kv("tokenizer.ggml.pre", Value("qwen2"));
  w.kv("tokenizer.ggml.tokens", str_array(v.tokens));
  w.kv("tokenizer.ggml.token_type", i32_array(v.types));
  w.kv("tokenizer.ggml.merges", str_array(v.merges));
  w.kv("tokenizer.ggml.eos_token_id", Value(v.eos));
  w.kv("tokenizer.ggml.bos_token_id", Value(v.bos));
  if (with_template) w.kv("tokenizer.chat_template", Value(kChatMl));
}

inline void add_qwen2_metadata(GgufWriter& w, const ModelShape& s) {
  w.kv("general.architecture", Value("qwen2"));
  w.kv("general.name", Value("test"));
  w.kv("general.alignment", Value(uint32_t{32}));
  w.kv("qwen2.context_length", Value(s.ctx));
  w.kv("qwen2.embedding_length", Value(s.hidden));
  w.kv("qwen2.block_count", Value(s.layers));
  w.kv("qwen2.feed_forward_length", Value(s.ff));
  w.kv("qwen2.attention.head_count", Value(s.heads));
  w.kv("qwen2.attention.head_count_kv", Value(s.kv_heads));
  w.kv("qwen2.rope.freq_base", Value(1000000.0f));
  w.kv("qwen2.attention.layer_norm_rms_epsilon", Value(1e-6f));
}

// Bytes of a tensor of `n` elements in `t`.
inline std::size_t tensor_bytes(GgmlDType t, std::size_t n) {
  return n / tessra_core::block_size(t) * tessra_core::block_bytes(t);
}

// One tensor with noise bytes; dims outermost first.
inline void add_tensor(GgmlDType t, GgufWriter& w, const std::string& name,
                       std::vector<uint64_t> dims) {
  std::size_t n = 1;
  for (auto d : dims) n *= d;
  std::vector<uint64_t> file_dims(dims.rbegin(), dims.rend());
  w.tensor(name, t, std::move(file_dims),
           tessra_core::gguf_file::pattern_bytes(tensor_bytes(t, n), uint8_t(name.size())));
}

// The tensors of a qwen2 model: norms and biases in F32, matrices in the type
// `matrix_type` picks for each name (tied embedding: no output.weight).
inline void add_qwen2_tensors(GgufWriter& w, const ModelShape& s,
                              const std::function<GgmlDType(const std::string&)>& matrix_type) {
  const uint64_t kv = uint64_t{s.hidden} / s.heads * s.kv_heads;
  auto mat = [&](const std::string& name, std::vector<uint64_t> dims) {
    add_tensor(matrix_type(name), w, name, std::move(dims));
  };
  auto f32 = [&](const std::string& name, uint64_t n) { add_tensor(GgmlDType::F32, w, name, {n}); };
  mat("token_embd.weight", {s.vocab, s.hidden});
  f32("output_norm.weight", s.hidden);
  for (uint32_t i = 0; i < s.layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    f32(p + "attn_norm.weight", s.hidden);
    mat(p + "attn_q.weight", {s.hidden, s.hidden});
    f32(p + "attn_q.bias", s.hidden);
    mat(p + "attn_k.weight", {kv, s.hidden});
    f32(p + "attn_k.bias", kv);
    mat(p + "attn_v.weight", {kv, s.hidden});
    f32(p + "attn_v.bias", kv);
    mat(p + "attn_output.weight", {s.hidden, s.hidden});
    f32(p + "ffn_norm.weight", s.hidden);
    mat(p + "ffn_gate.weight", {s.ff, s.hidden});
    mat(p + "ffn_up.weight", {s.ff, s.hidden});
    mat(p + "ffn_down.weight", {s.hidden, s.ff});
  }
}

// A whole qwen2 model file.
inline std::vector<uint8_t> qwen2_file(const ModelShape& s,
                                       const std::function<GgmlDType(const std::string&)>& matrix_type,
                                       bool with_tokenizer = true) {
  GgufWriter w;
  add_qwen2_metadata(w, s);
  if (with_tokenizer) add_tokenizer(w, byte_level_vocab(s.vocab));
  add_qwen2_tensors(w, s, matrix_type);
  return w.bytes();
}

inline std::function<GgmlDType(const std::string&)> all(GgmlDType t) {
  return [t](const std::string&) { return t; };
}

// The usual Q4_K_M mix: Q6K for the embedding and the value and down
// projections, Q4K for the rest.
inline GgmlDType q4k_mix(const std::string& name) {
  if (name == "token_embd.weight" || name.find("attn_v") != std::string::npos ||
      name.find("ffn_down") != std::string::npos)
    return GgmlDType::Q6K;
  return GgmlDType::Q4K;
}

inline std::shared_ptr<const tessra_core::MappedFile> map(const std::filesystem::path& path) {
  return std::make_shared<const tessra_core::MappedFile>(
      corrin_test::unwrap(tessra_core::MappedFile::open(path)));
}

// Writes each file's bytes to `dir` and opens them, in order, as one content.
// Every call writes new files: a file still mapped is never rewritten.
inline tessra_core::Result<corrin_core::gguf::Content> open_files(
    const std::filesystem::path& dir, const std::vector<std::vector<uint8_t>>& files) {
  static std::size_t calls = 0;
  const std::size_t call = calls++;
  std::vector<std::shared_ptr<const tessra_core::MappedFile>> readers;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto path = dir / ("model-" + std::to_string(call) + "-" + std::to_string(i) + ".gguf");
    tessra_core::gguf_file::write_file(path, files[i]);
    readers.push_back(map(path));
  }
  return corrin_core::gguf::Content::from_readers(std::move(readers));
}

// The bytes of a file holding only the given metadata.
inline std::vector<uint8_t> metadata_file(std::vector<std::pair<std::string, Value>> kvs) {
  GgufWriter w;
  for (auto& [k, v] : kvs) w.kv(k, v);
  return w.bytes();
}

}  // namespace corrin_test::gguf_files
