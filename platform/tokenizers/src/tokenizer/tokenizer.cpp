#include "tokenizers/tokenizer.h"

#include <algorithm>
#include <utility>

#include "decoders/decoder.h"
#include "models/model.h"
#include "normalizers/normalizer.h"
#include "post_processors/post_processor.h"
#include "pre_tokenizers/pre_tokenizer.h"
#include "support/try.h"
#include "support/utf8.h"
#include "tokenizer/added_vocabulary.h"

namespace tokenizers {

struct Tokenizer::Parts {
  ModelPtr model;
  NormalizerPtr normalizer;
  PreTokenizerPtr pre_tokenizer;
  PostProcessorPtr post_processor;
  DecoderPtr decoder;
  AddedVocabulary added;

  // Normalizes, pre-tokenizes and runs the model over a stretch of input
  // that holds no raw added token.
  Result<void> encode_text(std::string_view text, bool at_start, bool parse_special, std::vector<uint32_t>& ids) const {
    std::string norm(text);
    if (normalizer) TOK_TRY(normalizer->normalize(norm));
    std::vector<AddedVocabulary::Match> matches;
    added.find(norm, true, parse_special, matches);
    std::size_t pos = 0;
    for (const auto& m : matches) {
      if (m.begin > pos) TOK_TRY(encode_piece(std::string_view(norm).substr(pos, m.begin - pos), at_start && pos == 0, ids));
      ids.push_back(m.id);
      pos = m.end;
    }
    if (pos < norm.size()) TOK_TRY(encode_piece(std::string_view(norm).substr(pos), at_start && pos == 0, ids));
    return {};
  }

  Result<void> encode_piece(std::string_view text, bool at_start, std::vector<uint32_t>& ids) const {
    if (!pre_tokenizer) return model->tokenize(text, ids);
    auto to_model = [&](std::string_view piece, bool) -> Result<void> {
      if (piece.empty()) return {};
      return model->tokenize(piece, ids);
    };
    return pre_tokenizer->split(text, at_start, PieceSink(to_model));
  }
};

Tokenizer::Tokenizer(ModelPtr model) : parts_(std::make_unique<Parts>()) { parts_->model = std::move(model); }
Tokenizer::~Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::Tokenizer(const Tokenizer& o) : parts_(std::make_unique<Parts>(*o.parts_)) {}
Tokenizer& Tokenizer::operator=(const Tokenizer& o) {
  if (this != &o) parts_ = std::make_unique<Parts>(*o.parts_);
  return *this;
}

void Tokenizer::set_normalizer(NormalizerPtr n) { parts_->normalizer = std::move(n); }
void Tokenizer::set_pre_tokenizer(PreTokenizerPtr p) { parts_->pre_tokenizer = std::move(p); }
void Tokenizer::set_post_processor(PostProcessorPtr p) { parts_->post_processor = std::move(p); }
void Tokenizer::set_decoder(DecoderPtr d) { parts_->decoder = std::move(d); }

std::size_t Tokenizer::add_tokens(std::span<const AddedToken> tokens) {
  const Model& model = *parts_->model;
  const AddedVocabulary& added = parts_->added;
  return parts_->added.add(tokens, [&](const std::string& content) -> uint32_t {
    if (const auto id = model.token_to_id(content)) return *id;
    std::size_t next = model.vocab_size();
    if (const auto hi = added.highest_id()) next = std::max<std::size_t>(next, std::size_t{*hi} + 1);
    return static_cast<uint32_t>(next);
  });
}

std::size_t Tokenizer::add_special_tokens(std::span<const AddedToken> tokens) {
  std::vector<AddedToken> special(tokens.begin(), tokens.end());
  for (auto& t : special) t.special = true;
  return add_tokens(special);
}

Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text, bool add_special_tokens, bool parse_special) const {
  if (const auto bad = utf8::first_invalid(text))
    return fail("input is not valid UTF-8 (byte offset " + std::to_string(*bad) + ")");
  const Parts& p = *parts_;
  std::vector<uint32_t> ids;
  ids.reserve(text.size() / 3 + 4);
  std::vector<AddedVocabulary::Match> matches;
  p.added.find(text, false, parse_special, matches);
  std::size_t pos = 0;
  for (const auto& m : matches) {
    if (m.begin > pos) TOK_TRY(p.encode_text(text.substr(pos, m.begin - pos), pos == 0, parse_special, ids));
    ids.push_back(m.id);
    pos = m.end;
  }
  if (pos < text.size()) TOK_TRY(p.encode_text(text.substr(pos), pos == 0, parse_special, ids));
  if (add_special_tokens && p.post_processor) p.post_processor->process(ids);
  return ids;
}

Result<std::string> Tokenizer::decode_bytes(std::span<const uint32_t> ids, bool skip_special) const {
  const Parts& p = *parts_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (uint32_t id : ids) {
    if (const AddedToken* t = p.added.token_of(id)) {
      if (!(skip_special && t->special)) tokens.push_back(t->content);
      continue;
    }
    const std::string* t = p.model->id_to_token(id);
    if (t == nullptr) return fail("unknown token id " + std::to_string(id));
    tokens.push_back(*t);
  }
  if (p.decoder) p.decoder->decode(tokens);
  std::string out;
  for (const auto& t : tokens) out += t;
  return out;
}

Result<std::string> Tokenizer::decode(std::span<const uint32_t> ids, bool skip_special) const {
  const std::string bytes = TOK_TRY(decode_bytes(ids, skip_special));
  std::string out;
  out.reserve(bytes.size());
  utf8::append_lossy(out, bytes);
  return out;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (const auto id = parts_->added.id_of(token)) return id;
  return parts_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (const AddedToken* t = parts_->added.token_of(id)) return t->content;
  if (const std::string* t = parts_->model->id_to_token(id)) return *t;
  return std::nullopt;
}

bool Tokenizer::is_special(uint32_t id) const {
  const AddedToken* t = parts_->added.token_of(id);
  return t != nullptr && t->special;
}

std::size_t Tokenizer::vocab_size(bool with_added) const {
  std::size_t n = parts_->model->vocab_size();
  if (with_added)
    if (const auto hi = parts_->added.highest_id()) n = std::max<std::size_t>(n, std::size_t{*hi} + 1);
  return n;
}

const std::vector<AddedToken>& Tokenizer::added_tokens() const { return parts_->added.tokens(); }

std::optional<uint32_t> Tokenizer::added_token_id(std::string_view content) const { return parts_->added.id_of(content); }

std::string Tokenizer::debug_text() const {
  const Parts& p = *parts_;
  std::string s = "Tokenizer { model: " + p.model->name() + " (" + std::to_string(p.model->vocab_size()) + " ids)";
  s += ", normalizer: " + (p.normalizer ? p.normalizer->name() : std::string("none"));
  s += ", pre_tokenizer: " + (p.pre_tokenizer ? p.pre_tokenizer->name() : std::string("none"));
  s += ", post_processor: " + (p.post_processor ? p.post_processor->name() : std::string("none"));
  s += ", decoder: " + (p.decoder ? p.decoder->name() : std::string("none"));
  s += ", added tokens: " + std::to_string(p.added.tokens().size()) + " }";
  return s;
}

}  // namespace tokenizers
