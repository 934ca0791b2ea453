#include "pipeline/chat_template/eos_tokens.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pipeline/chat_template/format_queries.h"
#include "tokenizers/tokenizer.h"
#include "utils/log_target.h"

namespace corrin_core::pipeline {

using tessra_core::Error;
using tessra_core::Result;

namespace {

std::vector<uint32_t> ids_of(const TokenIdOrList& v) {
  if (const auto* one = std::get_if<uint32_t>(&v)) return {*one};
  return std::get<std::vector<uint32_t>>(v);
}

// Decodes each id on its own (special tokens kept) and appends texts not yet listed.
Result<void> add_decoded(const std::optional<TokenIdOrList>& ids, const tokenizers::Tokenizer& tok,
                         std::vector<std::string>& list) {
  if (!ids) return {};
  for (uint32_t id : ids_of(*ids)) {
    const uint32_t one[] = {id};
    auto text = tok.decode(std::span<const uint32_t>(one), /*skip_special=*/false);
    if (!text) return tl::unexpected(Error::msg("Unable to decode id " + std::to_string(id) + ")"));
    if (std::find(list.begin(), list.end(), *text) == list.end()) list.push_back(std::move(*text));
  }
  return {};
}

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The texts quoted and joined by ", ".
std::string quoted_list(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(list[i]);
  }
  return out;
}

}  // namespace

Result<std::vector<uint32_t>> calculate_eos_tokens(const ChatTemplate& chat_template,
                                                   const GenerationConfig* gen_conf,
                                                   const tokenizers::Tokenizer& tokenizer) {
  std::vector<std::string> eos, bos;
  if (chat_template.eos_token) eos.push_back(chat_template.eos_token->text());
  if (chat_template.bos_token) bos.push_back(chat_template.bos_token->text());

  const auto templates = get_template_contents(chat_template);
  for (const char* text : kKnownEndOfTurnTexts) {
    if (!tokenizer.token_to_id(text)) continue;
    const bool in_template = std::any_of(templates.begin(), templates.end(), [&](const std::string& t) {
      return t.find(text) != std::string::npos;
    });
    if (in_template) eos.emplace_back(text);
  }

  if (gen_conf) {
    TRY(add_decoded(gen_conf->eos_token_id, tokenizer, eos));
    TRY(add_decoded(gen_conf->bos_token_id, tokenizer, bos));
  }
  eos.erase(std::unique(eos.begin(), eos.end()), eos.end());
  bos.erase(std::unique(bos.begin(), bos.end()), bos.end());

  utils::log_target("corrin_core::pipeline::chat_template")
      ->trace("bos_toks = {}, eos_toks = {}, unk_tok = {}", quoted_list(bos), quoted_list(eos),
              chat_template.unk_token ? chat_template.unk_token->text() : std::string("`None`"));

  std::vector<uint32_t> ids;
  ids.reserve(eos.size());
  for (const auto& text : eos) {
    const auto id = tokenizer.token_to_id(text);
    if (!id) return tl::unexpected(Error::msg("Unable to extract `" + text + "` EOS token."));
    ids.push_back(*id);
  }
  return ids;
}

std::optional<ModelGenerationDefaults> generation_defaults(const GenerationConfig& c) {
  if (!c.temperature && !c.top_k && !c.top_p && !c.min_p && !c.repetition_penalty &&
      !c.max_new_tokens && !c.max_length && !c.do_sample && !c.suppress_tokens)
    return std::nullopt;
  ModelGenerationDefaults d;
  d.temperature = c.temperature;
  d.top_k = c.top_k;
  d.top_p = c.top_p;
  d.min_p = c.min_p;
  d.repetition_penalty = c.repetition_penalty;
  d.max_new_tokens = c.max_new_tokens;
  d.max_length = c.max_length;
  d.do_sample = c.do_sample;
  d.suppress_tokens = c.suppress_tokens;
  return d;
}

}  // namespace corrin_core::pipeline
