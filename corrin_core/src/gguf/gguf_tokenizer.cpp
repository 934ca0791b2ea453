#include "gguf/gguf_tokenizer.h"

#include <array>
#include <string_view>

#include "tokenizers/added_token.h"
#include "utils/log_target.h"

namespace corrin_core::gguf {
namespace {

constexpr const char* kLogTarget = "corrin_core::gguf::gguf_tokenizer";

// The expression that cuts text into words before byte-level BPE.
constexpr const char* kSplitPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

constexpr const char* kMetaspace = "\xE2\x96\x81";  // U+2581

Error lib_error(const tokenizers::Error& e) { return Error::msg(e.message()); }

template <class T>
Result<T> lib(tokenizers::Result<T> r) {
  if (!r) return tl::unexpected(lib_error(r.error()));
  return std::move(*r);
}

tokenizers::AddedToken special_token(std::string text) {
  tokenizers::AddedToken t;
  t.content = std::move(text);
  t.special = true;
  t.normalized = false;
  t.single_word = false;
  t.lstrip = false;
  t.rstrip = false;
  return t;
}

void add_special(tokenizers::Tokenizer& tok, const std::string& text) {
  std::array<tokenizers::AddedToken, 1> one{special_token(text)};
  tok.add_special_tokens(one);
}

Result<void> check_id(const char* name, uint32_t id, std::size_t n) {
  if (id < n) return {};
  return tl::unexpected(Error::msg("GGUF `" + std::string(name) + "` token id " +
                                   std::to_string(id) + " is out of bounds for vocab size " +
                                   std::to_string(n)));
}

// An optional property: a missing key and a value of another type both read
// as absent.
template <class T>
std::optional<T> optional_prop(const utils::ContentMetadata& md, std::string_view field) {
  auto v = md.get_option_value<T>(field);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

const char* debug_text(TokenizerKind kind) {
  return kind == TokenizerKind::Unigram ? "Unigram" : "Bpe";
}

Result<PropsGGUF> PropsGGUF::from_metadata(const utils::ContentMetadata& md) {
  static constexpr std::array<std::string_view, 3> kRequired = {"model", "tokens", "eos_token_id"};
  TRY(md.has_required_keys(kRequired));

  PropsGGUF p;
  p.model = TRY(md.get_value<std::string>("model"));
  p.tokens = TRY(md.get_value<std::vector<std::string>>("tokens"));
  p.added_tokens = optional_prop<std::vector<std::string>>(md, "added_tokens");
  p.scores = optional_prop<std::vector<float>>(md, "scores");
  p.merges = optional_prop<std::vector<std::string>>(md, "merges");
  p.unknown_token_id = optional_prop<uint32_t>(md, "unknown_token_id");
  p.eos_token_id = TRY(md.get_value<uint32_t>("eos_token_id"));
  p.bos_token_id = optional_prop<uint32_t>(md, "bos_token_id");

  const std::size_t n = p.tokens.size();
  TRY(check_id("eos", p.eos_token_id, n));
  if (p.bos_token_id) TRY(check_id("bos", *p.bos_token_id, n));
  if (p.unknown_token_id) TRY(check_id("unk", *p.unknown_token_id, n));
  return p;
}

Result<tokenizers::DecoderPtr> Decoder::to_library() const {
  namespace d = tokenizers::decoders;
  return std::visit(
      [](const auto& v) -> Result<tokenizers::DecoderPtr> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ByteFallback>) {
          return d::byte_fallback();
        } else if constexpr (std::is_same_v<T, Fuse>) {
          return d::fuse();
        } else if constexpr (std::is_same_v<T, Replace>) {
          return lib(d::replace(v.pattern, v.content));
        } else if constexpr (std::is_same_v<T, Strip>) {
          return d::strip(v.content, v.start, v.stop);
        } else if constexpr (std::is_same_v<T, Sequence>) {
          std::vector<tokenizers::DecoderPtr> steps;
          for (const auto& s : v.steps) steps.push_back(TRY(s.to_library()));
          return d::sequence(std::move(steps));
        } else {
          // The library's byte-level decoder has no options: the flags only
          // concern offsets and the split, which decoding does not use.
          return d::byte_level();
        }
      },
      value);
}

Result<tokenizers::NormalizerPtr> Normalizer::to_library() const {
  namespace n = tokenizers::normalizers;
  return std::visit(
      [](const auto& v) -> Result<tokenizers::NormalizerPtr> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Prepend>) {
          return n::prepend(v.text);
        } else if constexpr (std::is_same_v<T, Replace>) {
          return lib(n::replace(v.pattern, v.content));
        } else {
          std::vector<tokenizers::NormalizerPtr> steps;
          for (const auto& s : v.steps) steps.push_back(TRY(s.to_library()));
          return n::sequence(std::move(steps));
        }
      },
      value);
}

Result<tokenizers::Tokenizer> tokenizer_x_new(tokenizers::ModelPtr model,
                                              const std::optional<Decoder>& decoder,
                                              const std::optional<Normalizer>& normalizer) {
  tokenizers::Tokenizer tok(std::move(model));
  if (decoder) tok.set_decoder(TRY(decoder->to_library()));
  if (normalizer) tok.set_normalizer(TRY(normalizer->to_library()));
  return tok;
}

Result<std::pair<tokenizers::Tokenizer, TokenizerKind>> unigram_tokenizer(const PropsGGUF& p) {
  const uint32_t unk = p.unknown_token_id.value_or(0);
  if (!p.scores) {
    return tl::unexpected(Error::msg("`" + p.model +
                                     "` unigram tokenizer is missing required metadata "
                                     "`tokenizer.ggml.scores`"));
  }
  const std::size_t n = std::min(p.tokens.size(), p.scores->size());
  std::vector<std::pair<std::string, double>> vocab;
  vocab.reserve(n);
  for (std::size_t i = 0; i < n; ++i) vocab.emplace_back(p.tokens[i], (*p.scores)[i]);
  auto model = TRY(lib(tokenizers::models::unigram(std::move(vocab), unk, true)));

  Decoder decoder{Decoder::Sequence{{
      Decoder{Decoder::Replace{kMetaspace, " "}},
      Decoder{Decoder::ByteFallback{}},
      Decoder{Decoder::Fuse{}},
      Decoder{Decoder::Strip{" ", 1, 0}},
  }}};
  Normalizer normalizer{Normalizer::Sequence{{
      Normalizer{Normalizer::Prepend{kMetaspace}},
      Normalizer{Normalizer::Replace{" ", kMetaspace}},
  }}};
  auto tok = TRY(tokenizer_x_new(std::move(model), decoder, normalizer));

  if (p.bos_token_id) add_special(tok, p.tokens[*p.bos_token_id]);
  add_special(tok, p.tokens[p.eos_token_id]);
  // The unknown id was checked against the tokens only when the file gave
  // one; 0 exists whenever the eos id passed its check.
  add_special(tok, p.tokens[unk]);
  return std::pair{std::move(tok), TokenizerKind::Unigram};
}

Result<std::pair<tokenizers::Tokenizer, TokenizerKind>> bpe_tokenizer(const PropsGGUF& p) {
  if (!p.merges) return tl::unexpected(Error::msg("BPE tokenizer must include merges"));

  tokenizers::models::BpeOptions opts;
  opts.merges.reserve(p.merges->size());
  for (const auto& m : *p.merges) {
    auto space = m.find(' ');
    if (space == std::string::npos)
      return tl::unexpected(Error::msg("Failed to convert split into 2-tuple"));
    opts.merges.emplace_back(m.substr(0, space), m.substr(space + 1));
  }
  opts.tokens = p.tokens;  // a text given twice keeps the later position
  if (p.unknown_token_id) opts.unk_token = p.tokens[*p.unknown_token_id];
  auto model = TRY(lib(tokenizers::models::bpe(std::move(opts))));

  auto tok = TRY(tokenizer_x_new(std::move(model), Decoder{Decoder::ByteLevel{true, true, true}},
                                 std::nullopt));
  auto split = TRY(lib(tokenizers::pre_tokenizers::split(
      kSplitPattern, tokenizers::SplitBehavior::Isolated, false)));
  tok.set_pre_tokenizer(tokenizers::pre_tokenizers::sequence(
      {std::move(split), tokenizers::pre_tokenizers::byte_level(false, false)}));
  tok.set_decoder(TRY(Decoder{Decoder::ByteLevel{false, false, false}}.to_library()));
  tok.set_post_processor(tokenizers::post_processors::byte_level());

  if (p.bos_token_id) add_special(tok, p.tokens[*p.bos_token_id]);
  add_special(tok, p.tokens[p.eos_token_id]);
  if (p.unknown_token_id) add_special(tok, p.tokens[*p.unknown_token_id]);
  return std::pair{std::move(tok), TokenizerKind::Bpe};
}

Result<ConvertedTokenizer> convert_gguf_to_hf_tokenizer(const Content& content) {
  const Metadata& md = content.metadata();

  std::optional<std::vector<int32_t>> token_types;
  if (auto it = md.find("tokenizer.ggml.token_type"); it != md.end()) {
    const auto* items = std::get_if<gguf_file::Value::Array>(&it->second.storage());
    if (items == nullptr)
      return tl::unexpected(Error::msg("`tokenizer.ggml.token_type` is not an array"));
    std::vector<int32_t> types;
    types.reserve(items->size());
    for (const auto& item : *items) {
      const auto* t = std::get_if<int32_t>(&item.storage());
      if (t == nullptr) {
        return tl::unexpected(Error::msg("`tokenizer.ggml.token_type` holds a value that is not an i32: " +
                                         gguf_file::debug_text(item)));
      }
      types.push_back(*t);
    }
    token_types = std::move(types);
  }

  auto props = TRY(PropsGGUF::from_metadata(utils::ContentMetadata{"tokenizer.ggml", md}));

  Result<std::pair<tokenizers::Tokenizer, TokenizerKind>> built =
      tl::unexpected(Error::msg("Tokenizer model `" + props.model + "` not supported."));
  if (props.model == "llama" || props.model == "replit")
    built = unigram_tokenizer(props);
  else if (props.model == "gpt2")
    built = bpe_tokenizer(props);
  if (!built) return tl::unexpected(built.error());
  auto& [tok, kind] = *built;

  std::size_t special_count = 0;
  if (token_types && token_types->size() == props.tokens.size()) {
    std::vector<tokenizers::AddedToken> specials;
    for (std::size_t id = 0; id < props.tokens.size(); ++id)
      if ((*token_types)[id] != 1) specials.push_back(special_token(props.tokens[id]));
    special_count = specials.size();
    tok.add_special_tokens(specials);
  }

  auto len = [](const auto& v) -> std::size_t { return v ? v->size() : 0; };
  auto log = utils::log_target(kLogTarget);
  log->info(
      "GGUF tokenizer model is `{}`, kind: `{}`, num tokens: {}, num special tokens {}, num added "
      "tokens: {}, num merges: {}, num scores: {}",
      props.model, debug_text(kind), tok.vocab_size(true), special_count, len(props.added_tokens),
      len(props.merges), len(props.scores));
  if (debug_enabled()) log->info("Tokenizer: {}", tok.debug_text());

  ConvertedTokenizer out;
  out.tokenizer = std::make_shared<const tokenizers::Tokenizer>(std::move(tok));
  if (props.bos_token_id) out.bos = props.tokens[*props.bos_token_id];
  out.eos = props.tokens[props.eos_token_id];
  if (props.unknown_token_id) out.unk = props.tokens[*props.unknown_token_id];
  return out;
}

}  // namespace corrin_core::gguf
