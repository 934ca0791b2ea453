#include "decoders/decoder.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tokenizers {
namespace {

using testing::ok;
using Tokens = std::vector<std::string>;

std::string run(const Decoder& d, Tokens tokens) {
  d.decode(tokens);
  std::string s;
  for (const auto& t : tokens) s += t;
  return s;
}

TEST(Decoders, Table) {
  const std::string m = "\xE2\x96\x81";
  struct Case {
    const char* name;
    DecoderPtr d;
    Tokens in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"byte_level", decoders::byte_level(), {"Hello", "\xC4\xA0world", "\xC4\x8A"}, "Hello world\n"},
      {"byte_level_keeps_other_text", decoders::byte_level(), {"<|im_end|>", "a b"}, "<|im_end|>a b"},
      {"byte_fallback", decoders::byte_fallback(), {"a", "<0xE4>", "<0xBD>", "<0xA0>", "b"}, "a\xE4\xBD\xA0" "b"},
      {"byte_fallback_not_a_byte", decoders::byte_fallback(), {"<0xZZ>"}, "<0xZZ>"},
      {"fuse", decoders::fuse(), {"a", "b", "c"}, "abc"},
      {"strip_start", decoders::strip(" ", 1, 0), {"  a", " b"}, " ab"},
      {"strip_stop", decoders::strip("x", 0, 2), {"axxx"}, "ax"},
      {"replace", ok(decoders::replace(m, " ")), {m + "Hi", m + "you"}, " Hi you"},
      {"metaspace_first", decoders::metaspace(m, PrependScheme::Always, true), {m + "Hi", m + "you"}, "Hi you"},
      {"metaspace_never", decoders::metaspace(m, PrependScheme::Never, true), {m + "Hi"}, " Hi"},
      {"llama_sequence",
       decoders::sequence({ok(decoders::replace(m, " ")), decoders::byte_fallback(), decoders::fuse(),
                           decoders::strip(" ", 1, 0)}),
       {m + "Hello", "<0x0A>", m + "w"},
       "Hello\n w"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(*c.d, c.in), c.out) << c.name;
}

}  // namespace
}  // namespace tokenizers
