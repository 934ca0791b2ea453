#include "models/unigram.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "support/utf8.h"

namespace tokenizers {

Result<std::shared_ptr<const Unigram>> Unigram::build(std::vector<std::pair<std::string, double>> vocab,
                                                      std::optional<uint32_t> unk_id, bool byte_fallback) {
  if (unk_id && *unk_id >= vocab.size())
    return fail("Unigram: the unknown token id " + std::to_string(*unk_id) + " is outside the vocabulary of " +
                std::to_string(vocab.size()) + " tokens");
  if (vocab.size() >= 0x7FFFFFFF) return fail("Unigram: the vocabulary is too large");
  auto m = std::make_shared<Unigram>();
  m->tokens_.reserve(vocab.size());
  m->scores_.reserve(vocab.size());
  double min_score = std::numeric_limits<double>::max();
  for (auto& [text, score] : vocab) {
    m->tokens_.push_back(std::move(text));
    m->scores_.push_back(score);
    min_score = std::min(min_score, score);
  }
  m->unk_id_ = unk_id;
  m->unk_score_ = (vocab.empty() ? 0.0 : min_score) - 10.0;
  m->byte_fallback_ = byte_fallback;
  m->byte_ids_.fill(-1);
  m->vocab_.reserve(m->tokens_.size());
  m->node_token_.push_back(-1);
  m->edges_.reserve(m->tokens_.size() * 4);
  for (uint32_t id = 0; id < m->tokens_.size(); ++id) {
    const std::string& t = m->tokens_[id];
    // The first id of a text given twice is the one that segmentation uses.
    if (!m->vocab_.emplace(std::string_view(t), id).second || t.empty()) continue;
    uint64_t node = 0;
    for (char c : t) {
      const uint64_t key = node << 8 | static_cast<uint8_t>(c);
      uint64_t child = m->edges_.get(key);
      if (child == FlatMap64::kEmpty) {
        child = m->node_token_.size();
        m->node_token_.push_back(-1);
        m->edges_.put(key, child);
      }
      node = child;
    }
    m->node_token_[node] = static_cast<int32_t>(id);
    unsigned v = 0;
    if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' && std::sscanf(t.c_str() + 3, "%2X", &v) == 1)
      m->byte_ids_[v] = static_cast<int32_t>(id);
  }
  return std::shared_ptr<const Unigram>(std::move(m));
}

std::optional<uint32_t> Unigram::token_to_id(std::string_view token) const {
  const auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

const std::string* Unigram::id_to_token(uint32_t id) const { return id < tokens_.size() ? &tokens_[id] : nullptr; }

Result<void> Unigram::tokenize(std::string_view piece, std::vector<uint32_t>& out) const {
  constexpr int32_t kUnk = -2;
  struct Best {
    double score;
    uint32_t from;
    int32_t token;  // kUnk: the character starting at `from`, unknown
  };
  const std::size_t n = piece.size();
  std::vector<Best> best(n + 1, Best{-std::numeric_limits<double>::infinity(), 0, -1});
  best[0].score = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t clen = 0;
    utf8::decode(piece, i, &clen);
    if (best[i].score != -std::numeric_limits<double>::infinity()) {
      bool single = false;
      uint64_t node = 0;
      for (std::size_t k = i; k < n; ++k) {
        const uint64_t child = edges_.get(node << 8 | static_cast<uint8_t>(piece[k]));
        if (child == FlatMap64::kEmpty) break;
        node = child;
        const int32_t tok = node_token_[node];
        if (tok < 0) continue;
        const std::size_t end = k + 1;
        if (end == i + clen) single = true;
        const double s = best[i].score + scores_[static_cast<std::size_t>(tok)];
        if (s > best[end].score) best[end] = Best{s, static_cast<uint32_t>(i), tok};
      }
      if (!single) {
        const double s = best[i].score + unk_score_;
        if (s > best[i + clen].score) best[i + clen] = Best{s, static_cast<uint32_t>(i), kUnk};
      }
    }
    i += clen;
  }
  // Walk back from the end, then emit in order.
  std::vector<std::pair<uint32_t, int32_t>> path;
  for (std::size_t at = n; at > 0;) {
    const Best& b = best[at];
    path.emplace_back(b.from, b.token);
    at = b.from;
  }
  std::reverse(path.begin(), path.end());
  bool last_unk = false;
  const std::size_t base = out.size();
  for (std::size_t k = 0; k < path.size(); ++k) {
    const auto [from, tok] = path[k];
    if (tok != kUnk) {
      out.push_back(static_cast<uint32_t>(tok));
      last_unk = false;
      continue;
    }
    const std::size_t to = k + 1 < path.size() ? path[k + 1].first : n;
    if (byte_fallback_) {
      bool all = true;
      for (std::size_t j = from; j < to; ++j) all = all && byte_ids_[static_cast<uint8_t>(piece[j])] >= 0;
      if (all) {
        for (std::size_t j = from; j < to; ++j) out.push_back(static_cast<uint32_t>(byte_ids_[static_cast<uint8_t>(piece[j])]));
        last_unk = false;
        continue;
      }
    }
    if (!unk_id_) {
      out.resize(base);
      return fail("no token for `" + std::string(piece.substr(from, to - from)) + "` and the model has no unknown token");
    }
    if (!last_unk) out.push_back(*unk_id_);
    last_unk = true;
  }
  return {};
}

}  // namespace tokenizers

namespace tokenizers::models {
Result<ModelPtr> unigram(std::vector<std::pair<std::string, double>> vocab, std::optional<uint32_t> unk_id,
                         bool byte_fallback) {
  auto m = Unigram::build(std::move(vocab), unk_id, byte_fallback);
  if (!m) return tl::unexpected(std::move(m).error());
  return ModelPtr(std::move(*m));
}
}  // namespace tokenizers::models
