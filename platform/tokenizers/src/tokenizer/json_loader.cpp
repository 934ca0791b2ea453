// Reading the hub's tokenizer.json. Every shape the file may take that we do
// not handle is refused with a message naming it, never guessed at.
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <utility>

#include "support/try.h"
#include "tokenizers/tokenizer.h"

namespace tokenizers {

namespace {

using json = nlohmann::json;

const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

std::string type_of(const json& j) {
  const json* t = member(j, "type");
  return t && t->is_string() ? t->get<std::string>() : std::string();
}

bool flag(const json& j, const char* key, bool fallback) {
  const json* v = member(j, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::string text(const json& j, const char* key, std::string fallback = {}) {
  const json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

// {"String": "..."} or {"Regex": "..."}.
Result<std::pair<std::string, bool>> pattern_of(const json& j, const char* where) {
  const json* p = member(j, "pattern");
  if (p && p->is_object()) {
    if (const json* s = member(*p, "String"); s && s->is_string()) return std::pair{s->get<std::string>(), false};
    if (const json* r = member(*p, "Regex"); r && r->is_string()) return std::pair{r->get<std::string>(), true};
  }
  return fail(std::string(where) + ": `pattern` must be {\"String\": ...} or {\"Regex\": ...}");
}

Result<PrependScheme> prepend_scheme(const json& j) {
  if (const json* s = member(j, "prepend_scheme"); s && s->is_string()) {
    const std::string v = s->get<std::string>();
    if (v == "always") return PrependScheme::Always;
    if (v == "first") return PrependScheme::First;
    if (v == "never") return PrependScheme::Never;
    return fail("Metaspace: unknown prepend_scheme `" + v + "`");
  }
  // Older files say add_prefix_space instead.
  return flag(j, "add_prefix_space", true) ? PrependScheme::Always : PrependScheme::Never;
}

Result<NormalizerPtr> normalizer_of(const json& j) {
  const std::string t = type_of(j);
  if (t == "NFC") return normalizers::nfc();
  if (t == "NFD") return normalizers::nfd();
  if (t == "NFKC") return normalizers::nfkc();
  if (t == "NFKD") return normalizers::nfkd();
  if (t == "Lowercase") return normalizers::lowercase();
  if (t == "Strip") return normalizers::strip(flag(j, "strip_left", true), flag(j, "strip_right", true));
  if (t == "Prepend") return normalizers::prepend(text(j, "prepend"));
  if (t == "Replace") {
    auto [pattern, regex] = TOK_TRY(pattern_of(j, "Replace normalizer"));
    return normalizers::replace(std::move(pattern), text(j, "content"), regex);
  }
  if (t == "Sequence") {
    const json* list = member(j, "normalizers");
    if (!list || !list->is_array()) return fail("Sequence normalizer: `normalizers` must be a list");
    std::vector<NormalizerPtr> steps;
    for (const auto& e : *list) steps.push_back(TOK_TRY(normalizer_of(e)));
    return normalizers::sequence(std::move(steps));
  }
  return fail("unsupported normalizer `" + t + "`");
}

Result<SplitBehavior> behavior_of(const json& j) {
  const std::string b = text(j, "behavior");
  if (b == "Removed") return SplitBehavior::Removed;
  if (b == "Isolated") return SplitBehavior::Isolated;
  if (b == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (b == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (b == "Contiguous") return SplitBehavior::Contiguous;
  return fail("Split: unknown behavior `" + b + "`");
}

Result<PreTokenizerPtr> pre_tokenizer_of(const json& j) {
  const std::string t = type_of(j);
  if (t == "ByteLevel") return pre_tokenizers::byte_level(flag(j, "add_prefix_space", true), flag(j, "use_regex", true));
  if (t == "Split") {
    auto [pattern, regex] = TOK_TRY(pattern_of(j, "Split"));
    const SplitBehavior b = TOK_TRY(behavior_of(j));
    return pre_tokenizers::split(pattern, b, flag(j, "invert", false), regex);
  }
  if (t == "Digits") return pre_tokenizers::digits(flag(j, "individual_digits", false));
  if (t == "Whitespace") return pre_tokenizers::whitespace();
  if (t == "WhitespaceSplit") return pre_tokenizers::whitespace_split();
  if (t == "Metaspace") {
    const PrependScheme s = TOK_TRY(prepend_scheme(j));
    return pre_tokenizers::metaspace(text(j, "replacement", "\xE2\x96\x81"), s, flag(j, "split", true));
  }
  if (t == "Sequence") {
    const json* list = member(j, "pretokenizers");
    if (!list || !list->is_array()) return fail("Sequence pre-tokenizer: `pretokenizers` must be a list");
    std::vector<PreTokenizerPtr> steps;
    for (const auto& e : *list) steps.push_back(TOK_TRY(pre_tokenizer_of(e)));
    return pre_tokenizers::sequence(std::move(steps));
  }
  return fail("unsupported pre-tokenizer `" + t + "`");
}

Result<DecoderPtr> decoder_of(const json& j) {
  const std::string t = type_of(j);
  if (t == "ByteLevel") return decoders::byte_level();
  if (t == "ByteFallback") return decoders::byte_fallback();
  if (t == "Fuse") return decoders::fuse();
  if (t == "Strip") {
    const json* start = member(j, "start");
    const json* stop = member(j, "stop");
    return decoders::strip(text(j, "content", " "), start && start->is_number_unsigned() ? start->get<std::size_t>() : 0,
                           stop && stop->is_number_unsigned() ? stop->get<std::size_t>() : 0);
  }
  if (t == "Replace") {
    auto [pattern, regex] = TOK_TRY(pattern_of(j, "Replace decoder"));
    return decoders::replace(std::move(pattern), text(j, "content"), regex);
  }
  if (t == "Metaspace") {
    const PrependScheme s = TOK_TRY(prepend_scheme(j));
    return decoders::metaspace(text(j, "replacement", "\xE2\x96\x81"), s, flag(j, "split", true));
  }
  if (t == "Sequence") {
    const json* list = member(j, "decoders");
    if (!list || !list->is_array()) return fail("Sequence decoder: `decoders` must be a list");
    std::vector<DecoderPtr> steps;
    for (const auto& e : *list) steps.push_back(TOK_TRY(decoder_of(e)));
    return decoders::sequence(std::move(steps));
  }
  return fail("unsupported decoder `" + t + "`");
}

Result<uint32_t> id_value(const json& v, const std::string& where) {
  if (!v.is_number_unsigned() || v.get<uint64_t>() > 0xFFFFFFFEu) return fail(where + ": the id must be a non-negative integer");
  return static_cast<uint32_t>(v.get<uint64_t>());
}

// A special token of a processor, given as [text, id].
Result<std::vector<uint32_t>> pair_token(const json& j, const char* key) {
  const json* p = member(j, key);
  if (!p || !p->is_array() || p->size() != 2) return fail(std::string("post-processor: `") + key + "` must be [text, id]");
  return std::vector<uint32_t>{TOK_TRY(id_value((*p)[1], key))};
}

Result<PostProcessorPtr> post_processor_of(const json& j) {
  const std::string t = type_of(j);
  if (t == "ByteLevel") return post_processors::byte_level();
  if (t == "BertProcessing" || t == "RobertaProcessing") {
    std::vector<post_processors::TemplateItem> items(3);
    items[0].special_ids = TOK_TRY(pair_token(j, "cls"));
    items[1].is_sequence = true;
    items[2].special_ids = TOK_TRY(pair_token(j, "sep"));
    return post_processors::template_processing(std::move(items));
  }
  if (t == "TemplateProcessing") {
    const json* single = member(j, "single");
    if (!single || !single->is_array()) return fail("TemplateProcessing: `single` must be a list");
    const json* specials = member(j, "special_tokens");
    std::vector<post_processors::TemplateItem> items;
    for (const auto& e : *single) {
      post_processors::TemplateItem item;
      if (member(e, "Sequence")) {
        item.is_sequence = true;
      } else if (const json* s = member(e, "SpecialToken")) {
        const std::string name = text(*s, "id");
        const json* def = specials ? member(*specials, name.c_str()) : nullptr;
        const json* ids = def ? member(*def, "ids") : nullptr;
        if (!ids || !ids->is_array()) return fail("TemplateProcessing: no ids for the special token `" + name + "`");
        for (const auto& v : *ids) item.special_ids.push_back(TOK_TRY(id_value(v, "TemplateProcessing")));
      } else {
        return fail("TemplateProcessing: an item must be a Sequence or a SpecialToken");
      }
      items.push_back(std::move(item));
    }
    return post_processors::template_processing(std::move(items));
  }
  if (t == "Sequence") {
    const json* list = member(j, "processors");
    if (!list || !list->is_array()) return fail("Sequence post-processor: `processors` must be a list");
    std::vector<PostProcessorPtr> steps;
    for (const auto& e : *list) steps.push_back(TOK_TRY(post_processor_of(e)));
    return post_processors::sequence(std::move(steps));
  }
  return fail("unsupported post-processor `" + t + "`");
}

Result<ModelPtr> model_of(const json& j) {
  std::string t = type_of(j);
  const json* vocab = member(j, "vocab");
  if (t.empty()) t = member(j, "merges") ? "BPE" : vocab && vocab->is_array() ? "Unigram" : "";
  if (t == "BPE") {
    if (!vocab || !vocab->is_object()) return fail("BPE model: `vocab` must be an object of token ids");
    for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"})
      if (!text(j, key).empty()) return fail(std::string("BPE model: `") + key + "` is not supported");
    models::BpeOptions o;
    o.vocab.reserve(vocab->size());
    for (const auto& [token, id] : vocab->items()) o.vocab.emplace_back(token, TOK_TRY(id_value(id, "BPE vocab")));
    if (const json* merges = member(j, "merges")) {
      if (!merges->is_array()) return fail("BPE model: `merges` must be a list");
      o.merges.reserve(merges->size());
      for (const auto& m : *merges) {
        if (m.is_string()) {
          const std::string& s = m.get_ref<const std::string&>();
          const std::size_t sp = s.find(' ');
          if (sp == std::string::npos) return fail("BPE model: the merge `" + s + "` has no space");
          o.merges.emplace_back(s.substr(0, sp), s.substr(sp + 1));
        } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
          o.merges.emplace_back(m[0].get<std::string>(), m[1].get<std::string>());
        } else {
          return fail("BPE model: a merge must be \"a b\" or [\"a\", \"b\"]");
        }
      }
    }
    if (const json* u = member(j, "unk_token"); u && u->is_string()) o.unk_token = u->get<std::string>();
    o.fuse_unk = flag(j, "fuse_unk", false);
    o.byte_fallback = flag(j, "byte_fallback", false);
    o.ignore_merges = flag(j, "ignore_merges", false);
    return models::bpe(std::move(o));
  }
  if (t == "Unigram") {
    if (!vocab || !vocab->is_array()) return fail("Unigram model: `vocab` must be a list of [token, score]");
    std::vector<std::pair<std::string, double>> v;
    v.reserve(vocab->size());
    for (const auto& e : *vocab) {
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
        return fail("Unigram model: a vocabulary entry must be [token, score]");
      v.emplace_back(e[0].get<std::string>(), e[1].get<double>());
    }
    std::optional<uint32_t> unk;
    if (const json* u = member(j, "unk_id")) unk = TOK_TRY(id_value(*u, "Unigram unk_id"));
    return models::unigram(std::move(v), unk, flag(j, "byte_fallback", false));
  }
  return fail("unsupported model `" + t + "`");
}

Result<Tokenizer> from_document(const json& doc) {
  if (!doc.is_object()) return fail("tokenizer.json: the document is not an object");
  const json* m = member(doc, "model");
  if (!m) return fail("tokenizer.json: `model` is missing");
  Tokenizer tok(TOK_TRY(model_of(*m)));
  if (const json* n = member(doc, "normalizer")) tok.set_normalizer(TOK_TRY(normalizer_of(*n)));
  if (const json* p = member(doc, "pre_tokenizer")) tok.set_pre_tokenizer(TOK_TRY(pre_tokenizer_of(*p)));
  if (const json* p = member(doc, "post_processor")) tok.set_post_processor(TOK_TRY(post_processor_of(*p)));
  if (const json* d = member(doc, "decoder")) tok.set_decoder(TOK_TRY(decoder_of(*d)));
  if (const json* added = member(doc, "added_tokens")) {
    if (!added->is_array()) return fail("tokenizer.json: `added_tokens` must be a list");
    std::vector<AddedToken> list;
    for (const auto& e : *added) {
      const json* content = member(e, "content");
      if (!content || !content->is_string()) return fail("tokenizer.json: an added token has no `content`");
      AddedToken t;
      t.content = content->get<std::string>();
      t.special = flag(e, "special", false);
      t.normalized = flag(e, "normalized", !t.special);
      t.single_word = flag(e, "single_word", false);
      t.lstrip = flag(e, "lstrip", false);
      t.rstrip = flag(e, "rstrip", false);
      list.push_back(std::move(t));
    }
    // In file order, so each new text takes the next free id.
    tok.add_tokens(list);
  }
  return tok;
}

}  // namespace

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  try {
    const json doc = json::parse(text.begin(), text.end());
    return from_document(doc);
  } catch (const std::exception& e) {
    return fail(std::string("tokenizer.json: ") + e.what());
  }
}

Result<Tokenizer> Tokenizer::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path);
  return from_json(ss.str());
}

}  // namespace tokenizers
