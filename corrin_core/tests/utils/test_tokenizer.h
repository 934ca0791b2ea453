// A small hub tokenizer file for the engine's tests: a BPE model over a few
// characters (one merge, "a b"), a post-processor that puts <s> in front,
// and added tokens. Two of the added tokens are missing from the model
// vocabulary and one ("c") is there under another id, so the added-token
// repair has work to do.
#pragma once

#include <string>

namespace corrin_test {

// `extra_added` is spliced into the "added_tokens" array (", {...}" entries);
// `extra_vocab` into the model vocabulary (", \"x\": 20" entries).
inline std::string tokenizer_json(const std::string& extra_added = "",
                                  const std::string& extra_vocab = "") {
  auto added = [](int id, const char* content, bool special) {
    return std::string(R"({"id": )") + std::to_string(id) + R"(, "content": ")" + content +
           R"(", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": )" +
           (special ? "true" : "false") + "}";
  };
  return R"({
  "version": "1.0",
  "truncation": null,
  "padding": null,
  "added_tokens": [)" +
         added(10, "<s>", true) + ", " + added(11, "<|im_end|>", true) + ", " +
         added(7, "c", false) + extra_added + R"(],
  "normalizer": null,
  "pre_tokenizer": null,
  "post_processor": {
    "type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
    "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
    "special_tokens": {"<s>": {"id": "<s>", "ids": [10], "tokens": ["<s>"]}}
  },
  "decoder": null,
  "model": {
    "type": "BPE",
    "dropout": null,
    "unk_token": null,
    "vocab": {"a": 0, "b": 1, "c": 2, " ": 3, "ab": 4, "\n": 5)" +
         extra_vocab + R"(},
    "merges": ["a b"]
  }
})";
}

}  // namespace corrin_test
