#include "tokenizer/added_vocabulary.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>

#include "support/utf8.h"

namespace tokenizers {

namespace {

bool is_space(uint32_t cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
  if (cp < 0x80) return false;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool is_word(uint32_t cp) {
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) || cp == '_';
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO ? true
         : cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

// The character that ends just before `at`.
uint32_t char_before(std::string_view s, std::size_t at, std::size_t* start) {
  std::size_t b = at - 1;
  while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  std::size_t len = 0;
  *start = b;
  return utf8::decode(s, b, &len);
}

}  // namespace

void AddedVocabulary::rebuild() {
  raw_ = Trie{};
  normalized_ = Trie{};
  raw_.leaf.push_back(-1);
  normalized_.leaf.push_back(-1);
  for (std::size_t k = 0; k < tokens_.size(); ++k) {
    Trie& t = tokens_[k].normalized ? normalized_ : raw_;
    const std::string& c = tokens_[k].content;
    t.first.set(static_cast<uint8_t>(c[0]));
    uint64_t node = 0;
    for (char ch : c) {
      const uint64_t key = node << 8 | static_cast<uint8_t>(ch);
      uint64_t child = t.edges.get(key);
      if (child == FlatMap64::kEmpty) {
        child = t.leaf.size();
        t.leaf.push_back(-1);
        t.edges.put(key, child);
      }
      node = child;
    }
    t.leaf[node] = static_cast<int32_t>(k);
  }
}

void AddedVocabulary::find(std::string_view text, bool normalized, bool parse_special, std::vector<Match>& out) const {
  out.clear();
  const Trie& t = normalized ? normalized_ : raw_;
  if (t.leaf.size() <= 1) return;
  std::size_t floor = 0;  // a strip may not reach into the previous match
  for (std::size_t i = 0; i < text.size();) {
    if (!t.first.test(static_cast<uint8_t>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t best_end = 0;
    int32_t best = -1;
    uint64_t node = 0;
    for (std::size_t k = i; k < text.size(); ++k) {
      const uint64_t child = t.edges.get(node << 8 | static_cast<uint8_t>(text[k]));
      if (child == FlatMap64::kEmpty) break;
      node = child;
      const int32_t leaf = t.leaf[node];
      if (leaf < 0) continue;
      const AddedToken& tok = tokens_[static_cast<std::size_t>(leaf)];
      if (tok.special && !parse_special) continue;
      if (tok.single_word) {
        std::size_t s = 0, len = 0;
        if (i > 0 && is_word(char_before(text, i, &s))) continue;
        if (k + 1 < text.size() && is_word(utf8::decode(text, k + 1, &len))) continue;
      }
      best = leaf;
      best_end = k + 1;
    }
    if (best < 0) {
      ++i;
      continue;
    }
    const AddedToken& tok = tokens_[static_cast<std::size_t>(best)];
    std::size_t begin = i, end = best_end;
    if (tok.lstrip) {
      while (begin > floor) {
        std::size_t s = 0;
        if (!is_space(char_before(text, begin, &s))) break;
        begin = s;
      }
    }
    if (tok.rstrip) {
      while (end < text.size()) {
        std::size_t len = 0;
        if (!is_space(utf8::decode(text, end, &len))) break;
        end += len;
      }
    }
    out.push_back({begin, end, ids_[static_cast<std::size_t>(best)]});
    floor = end;
    i = end;
  }
}

std::optional<uint32_t> AddedVocabulary::id_of(std::string_view content) const {
  const auto it = by_content_.find(std::string(content));
  if (it == by_content_.end()) return std::nullopt;
  return ids_[it->second];
}

const AddedToken* AddedVocabulary::token_of(uint32_t id) const {
  const auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &tokens_[it->second];
}

}  // namespace tokenizers
