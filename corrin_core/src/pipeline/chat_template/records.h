// The records of tokenizer_config.json (ChatTemplate) and
// generation_config.json (GenerationConfig), read strictly from a file's
// whole text. Plain data; immutable once read and shared read-only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessra_core/error.h"

namespace corrin_core::pipeline {

struct AddedTokensDecoder {
  std::optional<std::string> type;  // key "__type"
  std::string content;
  bool lstrip = false;
  bool normalized = false;
  bool rstrip = false;
  bool single_word = false;
  std::optional<bool> special;
};

// A special token: its text alone, or a full added-token record.
struct BeginEndUnkPadTok {
  std::variant<std::string, AddedTokensDecoder> value;
  // The token text of either form.
  const std::string& text() const;
};

// One template, or several named ones (each object maps texts to texts).
struct ChatTemplateValue {
  std::variant<std::string, std::vector<std::map<std::string, std::string>>> value;
};

struct ChatTemplate {
  std::optional<bool> add_bos_token;
  std::optional<bool> add_eos_token;
  std::optional<std::map<std::string, AddedTokensDecoder>> added_tokens_decoder;
  std::optional<std::vector<std::string>> additional_special_tokens;
  std::optional<BeginEndUnkPadTok> bos_token;
  std::optional<ChatTemplateValue> chat_template;
  std::optional<bool> clean_up_tokenization_spaces;
  std::optional<std::string> device_map;
  std::optional<BeginEndUnkPadTok> eos_token;
  std::optional<bool> legacy;
  std::optional<double> model_max_length;
  std::optional<BeginEndUnkPadTok> pad_token;
  std::optional<std::map<std::string, std::string>> sp_model_kwargs;
  std::optional<bool> spaces_between_special_tokens;
  std::optional<std::string> tokenizer_class;
  std::optional<std::string> truncation_size;
  std::optional<BeginEndUnkPadTok> unk_token;
  std::optional<bool> use_default_system_prompt;

  // A parse error carries the line and column where it was found.
  [[nodiscard]] static tessra_core::Result<ChatTemplate> from_json_text(std::string_view text);
};

// A token id or a list of them, as the file gave it.
using TokenIdOrList = std::variant<uint32_t, std::vector<uint32_t>>;

struct GenerationConfig {
  std::optional<TokenIdOrList> bos_token_id;
  std::optional<TokenIdOrList> eos_token_id;
  std::optional<bool> do_sample;
  std::optional<double> temperature;
  std::optional<uint64_t> top_k;
  std::optional<double> top_p;
  std::optional<double> min_p;
  std::optional<float> repetition_penalty;
  std::optional<uint64_t> max_new_tokens;
  std::optional<uint64_t> max_length;
  std::optional<std::vector<uint32_t>> suppress_tokens;

  [[nodiscard]] static tessra_core::Result<GenerationConfig> from_json_text(std::string_view text);
};

}  // namespace corrin_core::pipeline
