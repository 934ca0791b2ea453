#include "models/bpe.h"

#include <algorithm>
#include <cstdio>
#include <queue>

#include "support/utf8.h"

namespace tokenizers {

Result<std::shared_ptr<const Bpe>> Bpe::build(models::BpeOptions options) {
  auto m = std::make_shared<Bpe>();
  uint32_t max_id = 0;
  for (const auto& [text, id] : options.vocab) max_id = std::max(max_id, id);
  if (!options.vocab.empty() && max_id >= 0xFFFFFFFEu) return fail("BPE: token id " + std::to_string(max_id) + " is too large");
  const std::size_t n = options.vocab.empty() ? 0 : std::size_t{max_id} + 1;
  if (n > options.vocab.size() * 4 + 1024) return fail("BPE: token ids are too sparse (highest id " + std::to_string(max_id) + ")");
  m->tokens_.resize(n);
  m->present_.assign(n, 0);
  for (auto& [text, id] : options.vocab) {
    m->tokens_[id] = std::move(text);
    m->present_[id] = 1;
  }
  // Later entries win for a text given twice; views point into tokens_, which no longer moves.
  m->vocab_.reserve(options.vocab.size());
  for (const auto& [text, id] : options.vocab) (void)text, m->vocab_.insert_or_assign(std::string_view(m->tokens_[id]), id);
  options.vocab.clear();

  m->small_chars_.assign(0x800, -1);
  m->byte_ids_.fill(-1);
  for (uint32_t id = 0; id < n; ++id) {
    const std::string& t = m->tokens_[id];
    if (!m->present_[id] || t.empty()) continue;
    // Only the id the vocabulary map keeps for a text counts.
    if (m->vocab_.find(std::string_view(t))->second != id) continue;
    if (utf8::sequence_length(t, 0) == t.size()) {
      std::size_t len = 0;
      const uint32_t cp = utf8::decode(t, 0, &len);
      if (cp < 0x800) m->small_chars_[cp] = static_cast<int32_t>(id);
    }
    unsigned v = 0;
    if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' && std::sscanf(t.c_str() + 3, "%2X", &v) == 1)
      m->byte_ids_[v] = static_cast<int32_t>(id);
  }

  m->merges_.reserve(options.merges.size());
  std::string joined;
  for (std::size_t rank = 0; rank < options.merges.size(); ++rank) {
    const auto& [a, b] = options.merges[rank];
    const auto ia = m->token_to_id(a), ib = m->token_to_id(b);
    if (!ia || !ib) return fail("BPE: merge " + std::to_string(rank) + " (`" + a + "` `" + b + "`) uses a token that is not in the vocabulary");
    joined.assign(a).append(b);
    const auto ij = m->token_to_id(joined);
    if (!ij) return fail("BPE: merge " + std::to_string(rank) + " makes `" + joined + "`, which is not in the vocabulary");
    const uint64_t key = uint64_t{*ia} << 32 | *ib;
    // The first (best) rank of a pair given twice stays.
    if (m->merges_.get(key) == FlatMap64::kEmpty) m->merges_.put(key, uint64_t{static_cast<uint32_t>(rank)} << 32 | *ij);
  }
  if (options.unk_token) {
    const auto u = m->token_to_id(*options.unk_token);
    if (!u) return fail("BPE: the unknown token `" + *options.unk_token + "` is not in the vocabulary");
    m->have_unk_ = true;
    m->unk_id_ = *u;
  }
  m->byte_fallback_ = options.byte_fallback;
  m->fuse_unk_ = options.fuse_unk;
  m->ignore_merges_ = options.ignore_merges;
  return std::shared_ptr<const Bpe>(std::move(m));
}

std::optional<uint32_t> Bpe::token_to_id(std::string_view token) const {
  const auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

const std::string* Bpe::id_to_token(uint32_t id) const {
  return id < tokens_.size() && present_[id] ? &tokens_[id] : nullptr;
}

Result<void> Bpe::tokenize(std::string_view piece, std::vector<uint32_t>& out) const {
  if (ignore_merges_) {
    if (const auto id = token_to_id(piece)) {
      out.push_back(*id);
      return {};
    }
  }
  const std::size_t base = out.size();
  bool last_unk = false;
  for (std::size_t i = 0; i < piece.size();) {
    std::size_t len = 0;
    const uint32_t cp = utf8::decode(piece, i, &len);
    int64_t id = -1;
    if (cp < 0x800) {
      id = small_chars_[cp];
    } else if (const auto it = vocab_.find(piece.substr(i, len)); it != vocab_.end()) {
      id = it->second;
    }
    if (id >= 0) {
      out.push_back(static_cast<uint32_t>(id));
      last_unk = false;
    } else {
      bool done = false;
      if (byte_fallback_) {
        done = true;
        for (std::size_t k = 0; k < len; ++k) done = done && byte_ids_[static_cast<uint8_t>(piece[i + k])] >= 0;
        if (done) {
          for (std::size_t k = 0; k < len; ++k) out.push_back(static_cast<uint32_t>(byte_ids_[static_cast<uint8_t>(piece[i + k])]));
          last_unk = false;
        }
      }
      if (!done) {
        if (!have_unk_) {
          out.resize(base);
          return fail("no token for `" + std::string(piece.substr(i, len)) + "` and the model has no unknown token");
        }
        if (!(fuse_unk_ && last_unk)) out.push_back(unk_id_);
        last_unk = true;
      }
    }
    i += len;
  }
  if (out.size() - base > 1) {
    // Merge only this piece's symbols, in a scratch vector of their own.
    thread_local std::vector<uint32_t> sym;
    sym.assign(out.begin() + static_cast<std::ptrdiff_t>(base), out.end());
    merge(sym);
    out.resize(base);
    out.insert(out.end(), sym.begin(), sym.end());
  }
  return {};
}

void Bpe::merge(std::vector<uint32_t>& symbols, std::size_t heap_from) const {
  if (symbols.size() < 2) return;
  if (symbols.size() >= std::min<std::size_t>(heap_from, 64))
    merge_heap(symbols);
  else
    merge_scan(symbols);
}

void Bpe::merge_scan(std::vector<uint32_t>& s) const {
  // pair[i] describes (s[i], s[i+1]).
  uint64_t pair[64];
  std::size_t n = s.size();
  for (std::size_t i = 0; i + 1 < n; ++i) pair[i] = pair_of(s[i], s[i + 1]);
  while (n > 1) {
    std::size_t best = n;
    uint64_t best_v = FlatMap64::kEmpty;
    for (std::size_t i = 0; i + 1 < n; ++i)
      if (pair[i] < best_v) best_v = pair[i], best = i;
    if (best == n) break;
    s[best] = static_cast<uint32_t>(best_v);
    for (std::size_t i = best + 1; i + 1 < n; ++i) s[i] = s[i + 1];
    for (std::size_t i = best + 1; i + 2 < n; ++i) pair[i] = pair[i + 1];
    --n;
    if (best > 0) pair[best - 1] = pair_of(s[best - 1], s[best]);
    if (best + 1 < n) pair[best] = pair_of(s[best], s[best + 1]);
  }
  s.resize(n);
}

void Bpe::merge_heap(std::vector<uint32_t>& s) const {
  const std::size_t n = s.size();
  std::vector<uint32_t> prev(n), next(n);
  std::vector<uint8_t> alive(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    prev[i] = static_cast<uint32_t>(i) - 1;  // wraps to ~0 for the first symbol
    next[i] = static_cast<uint32_t>(i + 1);
  }
  struct Cand {
    uint32_t rank, pos, left, right;
    bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  std::priority_queue<Cand, std::vector<Cand>, std::greater<>> heap;
  auto consider = [&](uint32_t i) {
    if (i >= n || next[i] >= n) return;
    const uint64_t v = pair_of(s[i], s[next[i]]);
    if (v != FlatMap64::kEmpty) heap.push({static_cast<uint32_t>(v >> 32), i, s[i], s[next[i]]});
  };
  for (uint32_t i = 0; i + 1 < n; ++i) consider(i);
  while (!heap.empty()) {
    const Cand c = heap.top();
    heap.pop();
    const uint32_t i = c.pos;
    if (!alive[i] || next[i] >= n || s[i] != c.left || s[next[i]] != c.right) continue;
    const uint32_t j = next[i];
    s[i] = static_cast<uint32_t>(pair_of(c.left, c.right));
    alive[j] = 0;
    next[i] = next[j];
    if (next[j] < n) prev[next[j]] = i;
    if (prev[i] < n) consider(prev[i]);
    consider(i);
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (alive[i]) s[w++] = s[i];
  s.resize(w);
}

}  // namespace tokenizers

namespace tokenizers::models {
Result<ModelPtr> bpe(BpeOptions options) {
  auto m = Bpe::build(std::move(options));
  if (!m) return tl::unexpected(std::move(m).error());
  return ModelPtr(std::move(*m));
}
}  // namespace tokenizers::models
