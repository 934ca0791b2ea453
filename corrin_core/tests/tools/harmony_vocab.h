// The Harmony token table of the engine tests: every byte, a few longer
// pieces, and the special tokens. The process-wide encoding is built from it
// once; every test that needs Harmony goes through here so they agree.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "harmony/encoding.h"
#include "reasoning_parsers/harmony.h"

namespace corrin_core::testing {

inline std::vector<std::string> harmony_test_pieces() {
  std::vector<std::string> p;
  for (int b = 0; b < 256; ++b) p.push_back(std::string(1, static_cast<char>(b)));
  for (const char* s : {"analysis", "commentary", "final", " to=", "functions.", "get_weather", "json"})
    p.push_back(s);
  for (const char* s : {"<|start|>", "<|end|>", "<|message|>", "<|channel|>", "<|constrain|>",
                        "<|return|>", "<|call|>"})
    p.push_back(s);
  return p;
}

// The process's shared encoding, built from the table above unless another
// test installed its own first (any table with every byte and the special
// tokens serves these tests).
inline const harmony::Encoding& harmony_test_encoding() {
  static const std::shared_ptr<const harmony::Encoding> e = [] {
    EXPECT_TRUE(prewarm_harmony_encoding(harmony_test_pieces()));
    auto shared = harmony_encoding();
    if (!shared) throw std::runtime_error("no Harmony encoding");
    return shared;
  }();
  return *e;
}

// Token ids of Harmony text in which the special tokens are written as their
// text: "<|channel|>final<|message|>Hi<|return|>".
inline std::vector<uint32_t> harmony_ids(std::string_view text) {
  const harmony::Encoding& e = harmony_test_encoding();
  std::vector<uint32_t> out;
  while (!text.empty()) {
    bool special = false;
    for (auto t : {harmony::SpecialToken::Start, harmony::SpecialToken::End, harmony::SpecialToken::Message,
                   harmony::SpecialToken::Channel, harmony::SpecialToken::Constrain,
                   harmony::SpecialToken::Return, harmony::SpecialToken::Call}) {
      if (text.starts_with(harmony::text_of(t))) {
        out.push_back(e.id_of(t));
        text.remove_prefix(harmony::text_of(t).size());
        special = true;
        break;
      }
    }
    if (special) continue;
    std::size_t next = text.find("<|");
    if (next == 0) next = 1;
    auto ids = e.encode_text(text.substr(0, next));
    EXPECT_TRUE(ids);
    if (ids) out.insert(out.end(), ids->begin(), ids->end());
    text.remove_prefix(std::min(next, text.size()));
  }
  return out;
}

}  // namespace corrin_core::testing
