#include "tokenizers/gguf_vocab.h"

#include <algorithm>
#include <utility>

#include "support/try.h"

namespace tokenizers {

namespace {

// Qwen2's published pre-tokenizer expression; numbers go one digit at a time.
constexpr const char* kQwen2Pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// Llama 3's: the same, but numbers in runs of up to three digits.
constexpr const char* kLlama3Pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

const char* kSpace = "\xE2\x96\x81";  // U+2581, SentencePiece's visible space

AddedToken special(std::string text) {
  AddedToken t;
  t.content = std::move(text);
  t.special = true;
  t.normalized = false;
  return t;
}

Result<Tokenizer> unigram_tokenizer(GgufVocab& v, uint32_t unk_id) {
  if (!v.scores) return fail("`" + v.model + "` unigram tokenizer is missing required metadata `tokenizer.ggml.scores`");
  const std::size_t n = std::min(v.tokens.size(), v.scores->size());
  std::vector<std::pair<std::string, double>> vocab;
  vocab.reserve(n);
  for (std::size_t i = 0; i < n; ++i) vocab.emplace_back(std::move(v.tokens[i]), static_cast<double>((*v.scores)[i]));
  Tokenizer tok(TOK_TRY(models::unigram(std::move(vocab), unk_id, true)));
  tok.set_decoder(decoders::sequence({TOK_TRY(decoders::replace(kSpace, " ")), decoders::byte_fallback(),
                                      decoders::fuse(), decoders::strip(" ", 1, 0)}));
  tok.set_normalizer(normalizers::sequence({normalizers::prepend(kSpace), TOK_TRY(normalizers::replace(" ", kSpace))}));
  return tok;
}

Result<Tokenizer> bpe_tokenizer(GgufVocab& v) {
  if (!v.merges) return fail("BPE tokenizer must include merges");
  models::BpeOptions o;
  for (const std::string& m : *v.merges)
    if (m.find(' ') == std::string::npos) return fail("Failed to convert split into 2-tuple");
  o.merge_lines = std::move(*v.merges);
  if (v.unknown_token_id) o.unk_token = v.tokens[*v.unknown_token_id];
  // The texts move into the model; the caller has taken what it needs.
  o.tokens = std::move(v.tokens);
  Tokenizer tok(TOK_TRY(models::bpe(std::move(o))));
  const PreTokenizerPtr split = TOK_TRY(pre_tokenizers::split(gguf_split_pattern(v.pre), SplitBehavior::Isolated, false));
  tok.set_pre_tokenizer(pre_tokenizers::sequence({split, pre_tokenizers::byte_level(false, false)}));
  tok.set_decoder(decoders::byte_level());
  tok.set_post_processor(post_processors::byte_level());
  return tok;
}

}  // namespace

const char* to_string(VocabKind kind) { return kind == VocabKind::Unigram ? "Unigram" : "Bpe"; }

const char* gguf_split_pattern(const std::optional<std::string>& pre) {
  if (pre && (*pre == "llama-bpe" || *pre == "llama3")) return kLlama3Pattern;
  return kQwen2Pattern;
}

Result<GgufTokenizer> from_gguf_vocab(GgufVocab v) {
  const std::size_t n = v.tokens.size();
  auto check = [&](const char* name, uint32_t id) -> Result<void> {
    if (id >= n)
      return fail("GGUF `" + std::string(name) + "` token id " + std::to_string(id) + " is out of bounds for vocab size " +
                  std::to_string(n));
    return {};
  };
  TOK_TRY(check("eos", v.eos_token_id));
  if (v.bos_token_id) TOK_TRY(check("bos", *v.bos_token_id));
  if (v.unknown_token_id) TOK_TRY(check("unk", *v.unknown_token_id));

  GgufTokenizer out{Tokenizer(nullptr), VocabKind::Bpe, std::nullopt, std::string(), std::nullopt, 0};
  if (v.bos_token_id) out.bos = v.tokens[*v.bos_token_id];
  out.eos = v.tokens[v.eos_token_id];
  if (v.unknown_token_id) out.unk = v.tokens[*v.unknown_token_id];

  const bool unigram = v.model == "llama" || v.model == "replit";
  if (!unigram && v.model != "gpt2") return fail("Tokenizer model `" + v.model + "` not supported.");
  // The texts of the special tokens are taken now: building the model moves
  // the token list away.
  std::vector<AddedToken> specials;
  if (v.bos_token_id) specials.push_back(special(v.tokens[*v.bos_token_id]));
  specials.push_back(special(v.tokens[v.eos_token_id]));
  const std::optional<uint32_t> unk_id = unigram ? std::optional<uint32_t>(v.unknown_token_id.value_or(0)) : v.unknown_token_id;
  if (unk_id && *unk_id < n) specials.push_back(special(v.tokens[*unk_id]));
  // Every token that is not a normal one is matched whole and counts as
  // special; byte tokens stay ordinary so that skipping special tokens
  // never drops the bytes of the text.
  std::vector<AddedToken> typed;
  if (v.token_types && v.token_types->size() == n) {
    for (std::size_t i = 0; i < n; ++i) {
      const int32_t type = (*v.token_types)[i];
      if (type != kTokenNormal && type != kTokenByte) typed.push_back(special(v.tokens[i]));
    }
  }

  if (unigram) {
    out.kind = VocabKind::Unigram;
    out.tokenizer = TOK_TRY(unigram_tokenizer(v, *unk_id));
  } else {
    out.kind = VocabKind::Bpe;
    out.tokenizer = TOK_TRY(bpe_tokenizer(v));
  }
  for (const auto& s : specials) out.tokenizer.add_tokens(std::span<const AddedToken>(&s, 1));
  out.special_count = typed.size();
  if (!typed.empty()) out.tokenizer.add_tokens(typed);
  return out;
}

}  // namespace tokenizers
