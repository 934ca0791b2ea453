// Qwen2-shaped GGUF files with meaningful weights for the model tests: every
// weight drawn once from a seeded generator and kept on the host, so a test
// can run its own plain forward pass over exactly what the file holds.
// Matrices may be stored in a block format; the host copy is then the
// dequantized values (what the file really says).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gguf/gguf_files.h"
#include "tessra_core/quantized/qtensor.h"
#include "tessra_core/tensor.h"
#include "test_support.h"

namespace corrin_test::qwen2_files {

using tessra_core::GgmlDType;
using tessra_core::gguf_file::GgufWriter;
using tessra_core::gguf_file::Value;

struct Shape {
  uint32_t hidden, layers, heads, kv_heads, ff, vocab;
  uint32_t head_dim() const { return hidden / heads; }
  uint32_t kv_dim() const { return head_dim() * kv_heads; }
};

// A host tensor: dims outermost first, values row-major.
struct HostTensor {
  std::vector<std::size_t> dims;
  std::vector<float> values;
};

struct Options {
  std::string arch = "qwen2";
  bool tied = true;            // no "output.weight"
  bool biases = true;          // q/k/v biases
  bool head_norms = false;     // per-head q/k norms
  float rope_base = 1000000.0f;
  float eps = 1e-6f;
  // The block type of each matrix (F32 keeps the drawn values).
  std::function<GgmlDType(const std::string&)> matrix_type = [](const std::string&) {
    return GgmlDType::F32;
  };
  uint32_t seed = 7;
};

struct Model {
  Shape shape;
  Options options;
  std::map<std::string, HostTensor> tensors;
  std::vector<uint8_t> bytes;
  // The same model with every tensor stored as F32 host values: the
  // dequantized twin of a quantized file.
  std::vector<uint8_t> twin_bytes;

  const std::vector<float>& w(const std::string& name) const { return tensors.at(name).values; }
  bool has(const std::string& name) const { return tensors.count(name) != 0; }
};

inline std::vector<uint8_t> f32_bytes(const std::vector<float>& v) {
  std::vector<uint8_t> out(v.size() * sizeof(float));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Draws the weights, stores them in the file (matrices in their block type)
// and keeps their host values (dequantized where stored quantized).
inline Model build(const Shape& s, const Options& o) {
  Model m{s, o, {}, {}, {}};
  std::mt19937 rng(o.seed);
  auto uniform = [&](std::size_t n, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
  };
  GgufWriter w, twin;
  const std::string a = o.arch;
  auto kv = [&](const std::string& key, const Value& v) {
    w.kv(key, v);
    twin.kv(key, v);
  };
  kv("general.architecture", Value(a));
  kv("general.alignment", Value(uint32_t{32}));
  kv(a + ".context_length", Value(uint32_t{4096}));
  kv(a + ".embedding_length", Value(s.hidden));
  kv(a + ".block_count", Value(s.layers));
  kv(a + ".feed_forward_length", Value(s.ff));
  kv(a + ".attention.head_count", Value(s.heads));
  kv(a + ".attention.head_count_kv", Value(s.kv_heads));
  kv(a + ".rope.freq_base", Value(o.rope_base));
  kv(a + ".attention.layer_norm_rms_epsilon", Value(o.eps));

  auto vec = [&](const std::string& name, std::vector<float> v) {
    w.tensor(name, GgmlDType::F32, {v.size()}, f32_bytes(v));
    twin.tensor(name, GgmlDType::F32, {v.size()}, f32_bytes(v));
    m.tensors[name] = HostTensor{{v.size()}, std::move(v)};
  };
  auto mat = [&](const std::string& name, std::size_t out, std::size_t in) {
    const float scale = 1.7f / std::sqrt(static_cast<float>(in));
    std::vector<float> v = uniform(out * in, -scale, scale);
    const GgmlDType t = o.matrix_type(name);
    std::vector<uint8_t> data;
    if (t == GgmlDType::F32) {
      data = f32_bytes(v);
    } else {
      auto src = unwrap(tessra_core::Tensor::from_slice(std::span<const float>(v),
                                                        tessra_core::Shape{out, in},
                                                        tessra_core::Device::cpu()));
      auto q = unwrap(tessra_core::QTensor::quantize(src, t));
      auto raw = unwrap(q.data());
      data.assign(raw.begin(), raw.end());
      auto back = unwrap(unwrap(q.dequantize(tessra_core::Device::cpu())).flatten_all());
      v = unwrap(back.to_vec1<float>());
    }
    w.tensor(name, t, {in, out}, std::move(data));
    twin.tensor(name, GgmlDType::F32, {in, out}, f32_bytes(v));
    m.tensors[name] = HostTensor{{out, in}, std::move(v)};
  };

  mat("token_embd.weight", s.vocab, s.hidden);
  vec("output_norm.weight", uniform(s.hidden, 0.8f, 1.2f));
  if (!o.tied) mat("output.weight", s.vocab, s.hidden);
  for (uint32_t i = 0; i < s.layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    vec(p + "attn_norm.weight", uniform(s.hidden, 0.8f, 1.2f));
    mat(p + "attn_q.weight", s.hidden, s.hidden);
    mat(p + "attn_k.weight", s.kv_dim(), s.hidden);
    mat(p + "attn_v.weight", s.kv_dim(), s.hidden);
    if (o.biases) {
      vec(p + "attn_q.bias", uniform(s.hidden, -0.3f, 0.3f));
      vec(p + "attn_k.bias", uniform(s.kv_dim(), -0.3f, 0.3f));
      vec(p + "attn_v.bias", uniform(s.kv_dim(), -0.3f, 0.3f));
    }
    if (o.head_norms) {
      vec(p + "attn_q_norm.weight", uniform(s.head_dim(), 0.8f, 1.2f));
      vec(p + "attn_k_norm.weight", uniform(s.head_dim(), 0.8f, 1.2f));
    }
    mat(p + "attn_output.weight", s.hidden, s.hidden);
    vec(p + "ffn_norm.weight", uniform(s.hidden, 0.8f, 1.2f));
    mat(p + "ffn_gate.weight", s.ff, s.hidden);
    mat(p + "ffn_up.weight", s.ff, s.hidden);
    mat(p + "ffn_down.weight", s.hidden, s.ff);
  }
  m.bytes = w.bytes();
  m.twin_bytes = twin.bytes();
  return m;
}

// ---- The plain f32 forward pass the model is checked against. ----

inline void rms_norm(std::vector<float>& x, const std::vector<float>& w, float eps) {
  double ss = 0;
  for (float v : x) ss += double(v) * v;
  const float r = 1.0f / std::sqrt(float(ss / x.size()) + eps);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] * r * w[i];
}

// y = W x (+ b); W is (out, in) row-major.
inline std::vector<float> linear(const std::vector<float>& W, const std::vector<float>& x,
                                 const std::vector<float>* b) {
  const std::size_t in = x.size(), out = W.size() / in;
  std::vector<float> y(out);
  for (std::size_t o = 0; o < out; ++o) {
    double acc = b ? (*b)[o] : 0.0;
    for (std::size_t i = 0; i < in; ++i) acc += double(W[o * in + i]) * x[i];
    y[o] = float(acc);
  }
  return y;
}

// Half-split rotation of every head of `x` (heads * d values) at `pos`.
inline void rope(std::vector<float>& x, std::size_t d, std::size_t pos, float base) {
  const std::size_t n = d / 2;
  for (std::size_t h = 0; h < x.size() / d; ++h) {
    float* v = x.data() + h * d;
    for (std::size_t i = 0; i < n; ++i) {
      const double theta = double(pos) / std::pow(double(base), double(2 * i) / double(d));
      const double c = std::cos(theta), s = std::sin(theta);
      const double u = v[i], w = v[i + n];
      v[i] = float(u * c - w * s);
      v[i + n] = float(u * s + w * c);
    }
  }
}

// Logits (tokens x vocab) of one sequence run from an empty cache.
inline std::vector<std::vector<float>> reference_logits(const Model& m,
                                                        const std::vector<uint32_t>& ids) {
  const Shape& s = m.shape;
  const std::size_t T = ids.size(), H = s.heads, K = s.kv_heads, d = s.head_dim();
  const float eps = m.options.eps;
  std::vector<std::vector<float>> x(T);
  const auto& E = m.w("token_embd.weight");
  for (std::size_t t = 0; t < T; ++t)
    x[t].assign(E.begin() + ids[t] * s.hidden, E.begin() + (ids[t] + 1) * s.hidden);
  for (uint32_t l = 0; l < s.layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    auto bias = [&](const std::string& n) { return m.has(p + n) ? &m.w(p + n) : nullptr; };
    std::vector<std::vector<float>> q(T), k(T), v(T);
    for (std::size_t t = 0; t < T; ++t) {
      std::vector<float> hn = x[t];
      rms_norm(hn, m.w(p + "attn_norm.weight"), eps);
      q[t] = linear(m.w(p + "attn_q.weight"), hn, bias("attn_q.bias"));
      k[t] = linear(m.w(p + "attn_k.weight"), hn, bias("attn_k.bias"));
      v[t] = linear(m.w(p + "attn_v.weight"), hn, bias("attn_v.bias"));
      if (m.has(p + "attn_q_norm.weight") && m.has(p + "attn_k_norm.weight")) {
        for (std::size_t h = 0; h < H; ++h) {
          std::vector<float> head(q[t].begin() + h * d, q[t].begin() + (h + 1) * d);
          rms_norm(head, m.w(p + "attn_q_norm.weight"), eps);
          std::copy(head.begin(), head.end(), q[t].begin() + h * d);
        }
        for (std::size_t h = 0; h < K; ++h) {
          std::vector<float> head(k[t].begin() + h * d, k[t].begin() + (h + 1) * d);
          rms_norm(head, m.w(p + "attn_k_norm.weight"), eps);
          std::copy(head.begin(), head.end(), k[t].begin() + h * d);
        }
      }
      rope(q[t], d, t, m.options.rope_base);
      rope(k[t], d, t, m.options.rope_base);
    }
    for (std::size_t t = 0; t < T; ++t) {
      std::vector<float> att(H * d, 0.0f);
      for (std::size_t h = 0; h < H; ++h) {
        const std::size_t kh = h / (H / K);
        std::vector<double> sc(t + 1);
        double mx = -1e300;
        for (std::size_t j = 0; j <= t; ++j) {
          double dot = 0;
          for (std::size_t e = 0; e < d; ++e) dot += double(q[t][h * d + e]) * k[j][kh * d + e];
          sc[j] = dot / std::sqrt(double(d));
          mx = std::max(mx, sc[j]);
        }
        double sum = 0;
        for (auto& z : sc) sum += (z = std::exp(z - mx));
        for (std::size_t j = 0; j <= t; ++j)
          for (std::size_t e = 0; e < d; ++e)
            att[h * d + e] += float(sc[j] / sum * v[j][kh * d + e]);
      }
      auto o = linear(m.w(p + "attn_output.weight"), att, nullptr);
      for (std::size_t i = 0; i < o.size(); ++i) x[t][i] += o[i];
      std::vector<float> hn = x[t];
      rms_norm(hn, m.w(p + "ffn_norm.weight"), eps);
      auto g = linear(m.w(p + "ffn_gate.weight"), hn, nullptr);
      auto u = linear(m.w(p + "ffn_up.weight"), hn, nullptr);
      for (std::size_t i = 0; i < g.size(); ++i) g[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
      auto dn = linear(m.w(p + "ffn_down.weight"), g, nullptr);
      for (std::size_t i = 0; i < dn.size(); ++i) x[t][i] += dn[i];
    }
  }
  const auto& head = m.has("output.weight") ? m.w("output.weight") : E;
  std::vector<std::vector<float>> logits(T);
  for (std::size_t t = 0; t < T; ++t) {
    rms_norm(x[t], m.w("output_norm.weight"), eps);
    logits[t] = linear(head, x[t], nullptr);
  }
  return logits;
}

}  // namespace corrin_test::qwen2_files
