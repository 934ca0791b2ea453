#include "pipeline/chat_template/records.h"

#include <array>

#include "utils/json_record.h"

namespace corrin_core::pipeline {

using utils::JsonError;
using utils::JsonResult;
using utils::JsonValue;
using utils::read_optional;

namespace {

// Assigns an optional field or returns its error from the enclosing reader.
#define READ_OPT(field, slot, T, reader)                          \
  do {                                                            \
    auto r_ = read_optional<T>(slot, reader);                     \
    if (!r_) return tl::unexpected(r_.error());                   \
    field = std::move(*r_);                                       \
  } while (0)

using TokenMap = std::map<std::string, AddedTokensDecoder>;
using StringMap = std::map<std::string, std::string>;

constexpr std::array<std::string_view, 7> kTokenFields = {
    "__type", "content", "lstrip", "normalized", "rstrip", "single_word", "special"};

JsonResult<AddedTokensDecoder> read_added_token(const JsonValue& v) {
  auto f = utils::record_fields(v, "struct AddedTokensDecoder", kTokenFields, true);
  if (!f) return tl::unexpected(f.error());
  const auto& s = *f;
  for (size_t k : {1, 2, 3, 4, 5})
    if (!s[k]) return tl::unexpected(utils::missing_field(v, kTokenFields[k]));
  AddedTokensDecoder t;
  READ_OPT(t.type, s[0], std::string, utils::read_string);
  auto content = utils::read_string(*s[1]);
  if (!content) return tl::unexpected(content.error());
  t.content = std::move(*content);
  bool* flags[] = {&t.lstrip, &t.normalized, &t.rstrip, &t.single_word};
  for (size_t k = 0; k < 4; ++k) {
    auto b = utils::read_bool(*s[2 + k]);
    if (!b) return tl::unexpected(b.error());
    *flags[k] = *b;
  }
  READ_OPT(t.special, s[6], bool, utils::read_bool);
  return t;
}

JsonError no_variant(const JsonValue& v, std::string_view name) {
  return JsonError{"data did not match any variant of untagged enum " + std::string(name), v.line,
                   v.column};
}

JsonResult<BeginEndUnkPadTok> read_special(const JsonValue& v) {
  if (v.type == JsonValue::Type::String) return BeginEndUnkPadTok{v.text};
  if (auto t = read_added_token(v)) return BeginEndUnkPadTok{std::move(*t)};
  return tl::unexpected(no_variant(v, "BeginEndUnkPadTok"));
}

JsonResult<ChatTemplateValue> read_template_value(const JsonValue& v) {
  if (v.type == JsonValue::Type::String) return ChatTemplateValue{v.text};
  if (v.type == JsonValue::Type::Array) {
    std::vector<std::map<std::string, std::string>> list;
    bool ok = true;
    for (const auto& item : v.items) {
      auto m = utils::read_string_map(item);
      if (!m) {
        ok = false;
        break;
      }
      list.push_back(std::move(*m));
    }
    if (ok) return ChatTemplateValue{std::move(list)};
  }
  return tl::unexpected(no_variant(v, "ChatTemplateValue"));
}

JsonResult<std::map<std::string, AddedTokensDecoder>> read_token_map(const JsonValue& v) {
  if (v.type != JsonValue::Type::Object) return tl::unexpected(utils::invalid_type(v, "a map"));
  std::map<std::string, AddedTokensDecoder> out;
  for (const auto& [k, item] : v.members) {
    auto t = read_added_token(item);
    if (!t) return tl::unexpected(t.error());
    out[k] = std::move(*t);
  }
  return out;
}

JsonResult<std::vector<uint32_t>> read_id_list(const JsonValue& v) {
  if (v.type != JsonValue::Type::Array) return tl::unexpected(utils::invalid_type(v, "a sequence"));
  std::vector<uint32_t> out;
  for (const auto& item : v.items) {
    auto id = utils::read_u32(item);
    if (!id) return tl::unexpected(id.error());
    out.push_back(*id);
  }
  return out;
}

JsonResult<TokenIdOrList> read_ids(const JsonValue& v) {
  if (auto one = utils::read_u32(v)) return TokenIdOrList{*one};
  if (auto list = read_id_list(v)) return TokenIdOrList{std::move(*list)};
  return tl::unexpected(no_variant(v, "either a token id or a list of token ids"));
}

tessra_core::Error to_error(const JsonError& e) { return tessra_core::Error::msg(e.text()); }

constexpr std::array<std::string_view, 18> kTemplateFields = {
    "add_bos_token", "add_eos_token", "added_tokens_decoder", "additional_special_tokens",
    "bos_token", "chat_template", "clean_up_tokenization_spaces", "device_map", "eos_token",
    "legacy", "model_max_length", "pad_token", "sp_model_kwargs", "spaces_between_special_tokens",
    "tokenizer_class", "truncation_size", "unk_token", "use_default_system_prompt"};

JsonResult<ChatTemplate> read_chat_template(std::string_view text) {
  auto doc = utils::parse_json(text);
  if (!doc) return tl::unexpected(doc.error());
  auto f = utils::record_fields(*doc, "struct ChatTemplate", kTemplateFields, true);
  if (!f) return tl::unexpected(f.error());
  const auto& s = *f;
  ChatTemplate t;
  READ_OPT(t.add_bos_token, s[0], bool, utils::read_bool);
  READ_OPT(t.add_eos_token, s[1], bool, utils::read_bool);
  READ_OPT(t.added_tokens_decoder, s[2], TokenMap, read_token_map);
  READ_OPT(t.additional_special_tokens, s[3], std::vector<std::string>, utils::read_string_list);
  READ_OPT(t.bos_token, s[4], BeginEndUnkPadTok, read_special);
  READ_OPT(t.chat_template, s[5], ChatTemplateValue, read_template_value);
  READ_OPT(t.clean_up_tokenization_spaces, s[6], bool, utils::read_bool);
  READ_OPT(t.device_map, s[7], std::string, utils::read_string);
  READ_OPT(t.eos_token, s[8], BeginEndUnkPadTok, read_special);
  READ_OPT(t.legacy, s[9], bool, utils::read_bool);
  READ_OPT(t.model_max_length, s[10], double, utils::read_f64);
  READ_OPT(t.pad_token, s[11], BeginEndUnkPadTok, read_special);
  READ_OPT(t.sp_model_kwargs, s[12], StringMap, utils::read_string_map);
  READ_OPT(t.spaces_between_special_tokens, s[13], bool, utils::read_bool);
  READ_OPT(t.tokenizer_class, s[14], std::string, utils::read_string);
  READ_OPT(t.truncation_size, s[15], std::string, utils::read_string);
  READ_OPT(t.unk_token, s[16], BeginEndUnkPadTok, read_special);
  READ_OPT(t.use_default_system_prompt, s[17], bool, utils::read_bool);
  return t;
}

constexpr std::array<std::string_view, 11> kGenerationFields = {
    "bos_token_id", "eos_token_id", "do_sample",      "temperature", "top_k",
    "top_p",        "min_p",        "repetition_penalty", "max_new_tokens", "max_length",
    "suppress_tokens"};

JsonResult<GenerationConfig> read_generation_config(std::string_view text) {
  auto doc = utils::parse_json(text);
  if (!doc) return tl::unexpected(doc.error());
  auto f = utils::record_fields(*doc, "struct GenerationConfig", kGenerationFields, false);
  if (!f) return tl::unexpected(f.error());
  const auto& s = *f;
  GenerationConfig g;
  READ_OPT(g.bos_token_id, s[0], TokenIdOrList, read_ids);
  READ_OPT(g.eos_token_id, s[1], TokenIdOrList, read_ids);
  READ_OPT(g.do_sample, s[2], bool, utils::read_bool);
  READ_OPT(g.temperature, s[3], double, utils::read_f64);
  READ_OPT(g.top_k, s[4], uint64_t, utils::read_u64);
  READ_OPT(g.top_p, s[5], double, utils::read_f64);
  READ_OPT(g.min_p, s[6], double, utils::read_f64);
  READ_OPT(g.repetition_penalty, s[7], float, utils::read_f32);
  READ_OPT(g.max_new_tokens, s[8], uint64_t, utils::read_u64);
  READ_OPT(g.max_length, s[9], uint64_t, utils::read_u64);
  READ_OPT(g.suppress_tokens, s[10], std::vector<uint32_t>, read_id_list);
  return g;
}

#undef READ_OPT

}  // namespace

const std::string& BeginEndUnkPadTok::text() const {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return std::get<AddedTokensDecoder>(value).content;
}

tessra_core::Result<ChatTemplate> ChatTemplate::from_json_text(std::string_view text) {
  auto r = read_chat_template(text);
  if (!r) return tl::unexpected(to_error(r.error()));
  return std::move(*r);
}

tessra_core::Result<GenerationConfig> GenerationConfig::from_json_text(std::string_view text) {
  auto r = read_generation_config(text);
  if (!r) return tl::unexpected(to_error(r.error()));
  return std::move(*r);
}

}  // namespace corrin_core::pipeline
