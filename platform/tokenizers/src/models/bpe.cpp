#include "models/bpe.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <queue>
#include <unordered_map>

#include "support/try.h"
#include "support/utf8.h"

namespace tokenizers {

Result<std::shared_ptr<const Bpe>> Bpe::build(models::BpeOptions options) {
  auto m = std::make_shared<Bpe>();
  if (options.vocab.empty()) {
    if (options.tokens.size() >= 0xFFFFFFFEu) return fail("BPE: the vocabulary is too large");
    m->tokens_ = std::move(options.tokens);
    m->present_.assign(m->tokens_.size(), 1);
    // Later positions win for a text given twice.
    m->vocab_.reset(&m->tokens_, m->tokens_.size());
    for (uint32_t id = 0; id < m->tokens_.size(); ++id) m->vocab_.put(id);
  } else {
    uint32_t max_id = 0;
    for (const auto& [text, id] : options.vocab) max_id = std::max(max_id, id);
    if (max_id >= 0xFFFFFFFEu) return fail("BPE: token id " + std::to_string(max_id) + " is too large");
    const std::size_t n = std::size_t{max_id} + 1;
    if (n > options.vocab.size() * 4 + 1024)
      return fail("BPE: token ids are too sparse (highest id " + std::to_string(max_id) + ")");
    m->tokens_.resize(n);
    m->present_.assign(n, 0);
    for (auto& [text, id] : options.vocab) {
      m->tokens_[id] = std::move(text);
      m->present_[id] = 1;
    }
    // Later entries win for a text given twice; the index reads texts from
    // tokens_, which no longer moves.
    m->vocab_.reset(&m->tokens_, options.vocab.size());
    for (const auto& entry : options.vocab) m->vocab_.put(entry.second);
    options.vocab.clear();
  }
  static std::atomic<uint64_t> serials{0};
  m->serial_ = ++serials;

  m->small_chars_.assign(0x800, -1);
  m->byte_ids_.fill(-1);
  for (uint32_t id = 0; id < m->tokens_.size(); ++id) {
    const std::string& t = m->tokens_[id];
    if (!m->present_[id] || t.empty()) continue;
    const bool one_char = t.size() <= 2 && utf8::sequence_length(t, 0) == t.size();
    unsigned v = 0;
    const bool byte_token = t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' &&
                            std::sscanf(t.c_str() + 3, "%2X", &v) == 1;
    // Only the id the vocabulary keeps for a text counts.
    if ((!one_char && !byte_token) || m->vocab_.find(t) != id) continue;
    if (one_char) {
      std::size_t len = 0;
      m->small_chars_[utf8::decode(t, 0, &len)] = static_cast<int32_t>(id);
    }
    if (byte_token) m->byte_ids_[v] = static_cast<int32_t>(id);
  }

  m->merges_.reserve(options.merges.size() + options.merge_lines.size());
  std::string joined;
  auto add_merge = [&](std::size_t rank, std::string_view a, std::string_view b) -> Result<void> {
    const auto ia = m->token_to_id(a), ib = m->token_to_id(b);
    if (!ia || !ib)
      return fail("BPE: merge " + std::to_string(rank) + " (`" + std::string(a) + "` `" + std::string(b) +
                  "`) uses a token that is not in the vocabulary");
    joined.assign(a).append(b);
    const auto ij = m->token_to_id(joined);
    if (!ij) return fail("BPE: merge " + std::to_string(rank) + " makes `" + joined + "`, which is not in the vocabulary");
    const uint64_t key = uint64_t{*ia} << 32 | *ib;
    // The first (best) rank of a pair given twice stays.
    if (m->merges_.get(key) == FlatMap64::kEmpty) m->merges_.put(key, uint64_t{static_cast<uint32_t>(rank)} << 32 | *ij);
    return {};
  };
  std::size_t rank = 0;
  for (const auto& [a, b] : options.merges) TOK_TRY(add_merge(rank++, a, b));
  for (const std::string& line : options.merge_lines) {
    const std::size_t sp = line.find(' ');
    if (sp == std::string::npos) return fail("BPE: the merge `" + line + "` has no space");
    const std::string_view v(line);
    TOK_TRY(add_merge(rank++, v.substr(0, sp), v.substr(sp + 1)));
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
  const uint32_t id = vocab_.find(token);
  if (id == StringIndex::kNone) return std::nullopt;
  return id;
}

const std::string* Bpe::id_to_token(uint32_t id) const {
  return id < tokens_.size() && present_[id] ? &tokens_[id] : nullptr;
}

namespace {

// Recently seen pieces and their ids, per thread: text repeats words, and a
// lookup is far cheaper than merging them again. Only short pieces with few
// ids are kept, and the whole table is dropped when it grows too large or
// another model uses the thread.
struct WordCache {
  struct Ids {
    uint8_t n;
    uint32_t ids[7];
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return static_cast<std::size_t>(hash_bytes(s)); }
  };
  static constexpr std::size_t kMaxEntries = 1 << 16;
  static constexpr std::size_t kMaxPiece = 48;
  uint64_t serial = 0;
  std::unordered_map<std::string, Ids, Hash, std::equal_to<>> map;
};

WordCache& word_cache(uint64_t serial) {
  thread_local WordCache cache;
  if (cache.serial != serial) {
    cache.map.clear();
    cache.serial = serial;
  }
  return cache;
}

}  // namespace

Result<void> Bpe::tokenize(std::string_view piece, std::vector<uint32_t>& out) const {
  if (ignore_merges_) {
    if (const auto id = token_to_id(piece)) {
      out.push_back(*id);
      return {};
    }
  }
  WordCache* cache = nullptr;
  if (piece.size() > 1 && piece.size() <= WordCache::kMaxPiece) {
    cache = &word_cache(serial_);
    if (const auto it = cache->map.find(piece); it != cache->map.end()) {
      out.insert(out.end(), it->second.ids, it->second.ids + it->second.n);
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
    } else if (const uint32_t found = vocab_.find(piece.substr(i, len)); found != StringIndex::kNone) {
      id = found;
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
  if (cache != nullptr && out.size() - base <= 7) {
    if (cache->map.size() >= WordCache::kMaxEntries) cache->map.clear();
    WordCache::Ids ids{static_cast<uint8_t>(out.size() - base), {}};
    std::copy(out.begin() + static_cast<std::ptrdiff_t>(base), out.end(), ids.ids);
    cache->map.emplace(std::string(piece), ids);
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
  // A linked list over at most 64 symbols: next[i] is the symbol after i,
  // pair[i] the merge of (i, next[i]). Merging never moves anything.
  const uint32_t n = static_cast<uint32_t>(s.size());
  uint32_t next[64];
  uint64_t pair[64];
  for (uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1;
    pair[i] = i + 1 < n ? pair_of(s[i], s[i + 1]) : FlatMap64::kEmpty;
  }
  constexpr uint32_t kNone = ~0u;
  while (true) {
    uint32_t best = kNone, before_best = kNone;
    uint64_t best_v = FlatMap64::kEmpty;
    for (uint32_t i = 0, before = kNone; i < n; before = i, i = next[i])
      if (pair[i] < best_v) best_v = pair[i], best = i, before_best = before;
    if (best == kNone) break;
    s[best] = static_cast<uint32_t>(best_v);
    next[best] = next[next[best]];
    pair[best] = next[best] < n ? pair_of(s[best], s[next[best]]) : FlatMap64::kEmpty;
    if (before_best != kNone) pair[before_best] = pair_of(s[before_best], s[best]);
  }
  uint32_t w = 0;
  for (uint32_t i = 0; i < n; i = next[i]) s[w++] = s[i];
  s.resize(w);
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
