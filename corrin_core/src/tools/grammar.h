// Grammars that constrain a tool call, as records for the grammar-constrained
// decoding layer: Lark texts (which refer to JSON-schema sub-grammars by
// "@name" and name special tokens bare, as <|call|>) and JSON schemas. The
// builders are pure functions and never fail.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corrin_core/tools.h"

namespace corrin_core {

// One grammar of a request: a Lark text or a JSON schema, never both.
struct SubGrammar {
  std::optional<std::string> name;
  std::optional<std::string> lark_grammar;
  std::optional<nlohmann::ordered_json> json_schema;

  // A Lark grammar; nothing refers to it by name.
  static SubGrammar from_lark(std::string text) { return {std::nullopt, std::move(text), std::nullopt}; }
  static SubGrammar from_json_schema(nlohmann::ordered_json schema,
                                     std::optional<std::string> name = std::nullopt) {
    return {std::move(name), std::nullopt, std::move(schema)};
  }
  friend bool operator==(const SubGrammar&, const SubGrammar&) = default;
};

// The grammar handed to the decoding layer: the first sub-grammar is the
// entry; the others are reached from its Lark text through "@name".
struct TopLevelGrammar {
  std::vector<SubGrammar> grammars;
  std::optional<std::size_t> max_tokens;  // left unset by the tool grammars
  friend bool operator==(const TopLevelGrammar&, const TopLevelGrammar&) = default;
};

// `lark_text` (which refers to @json_body) followed by the sub-grammar
// "json_body": one call object with the name of an offered tool and its
// arguments under `arguments_key` ("arguments" or "parameters"), or with
// `as_array` a non-empty list of them. Strict tools constrain their arguments
// by their schema.
TopLevelGrammar build_json_format_grammar(std::string lark_text, std::span<const Tool> tools,
                                          std::string_view arguments_key, bool as_array);

// The tools' names as a Lark alternation: "a" | "b" (names unescaped).
std::string lark_tool_name_alternatives(std::span<const Tool> tools);

// The output constraint of a request as the grammar layer matches it; opaque
// to the sequence until that layer exists.
class SequenceRecognizer {
 public:
  virtual ~SequenceRecognizer() = default;
};

}  // namespace corrin_core
