#pragma once
// One fuzz input through the template engine: the first byte chooses the
// whitespace settings, the rest is the template, rendered over a small
// chat-shaped context with tight limits. Shared by the libFuzzer target and
// the tests that replay saved inputs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jinja/environment.h"
#include "jinja/functions.h"

namespace jinja::fuzz {

inline Value make_context() {
  auto message = [](const char* role, const char* content) {
    return Value::dict({{"role", Value(role)}, {"content", Value(content)}});
  };
  Value call = Value::dict({{"id", Value("call12345")},
                            {"function", Value::dict({{"name", Value("f")},
                                                      {"arguments", Value::dict({{"x", Value(1)}})}})}});
  Value assistant = message("assistant", "<think>a</think>b");
  assistant.dict_data().set("tool_calls", Value::list({call}));
  return Value::dict({
      {"messages", Value::list({message("system", "sys"), message("user", "hi \xC3\xA9"), assistant,
                                message("tool", "{\"r\": 2}")})},
      {"tools", Value::list({Value::dict({{"type", Value("function")},
                                          {"function", Value::dict({{"name", Value("f")}})}})})},
      {"add_generation_prompt", Value(true)},
      {"bos_token", Value("<s>")},
      {"eos_token", Value::none()},
      {"n", Value(int64_t{-3})},
      {"f", Value(2.5)},
  });
}

struct Outcome {
  bool parsed = false;
  bool rendered = false;
};

inline Outcome render_input(const uint8_t* data, size_t size) {
  Outcome outcome;
  if (size == 0) return outcome;
  Options o;
  o.trim_blocks = data[0] & 1;
  o.lstrip_blocks = data[0] & 2;
  o.keep_trailing_newline = data[0] & 4;
  o.max_steps = 100'000;
  o.max_output_bytes = 1 << 20;
  o.max_items = 10'000;
  o.max_depth = 96;
  const std::string_view source(reinterpret_cast<const char*>(data) + 1, size - 1);
  Environment env(o);
  env.add_function("raise_exception", raise_exception_function());
  env.add_function("strftime_now", strftime_now_function([] { return std::time_t{1741132800}; }));
  if (auto added = env.add_template("fuzz", source); !added) {
    (void)added.error().message();
    return outcome;
  }
  outcome.parsed = true;
  auto out = env.render("fuzz", make_context());
  if (!out) (void)out.error().message();
  outcome.rendered = out.has_value();
  return outcome;
}

}  // namespace jinja::fuzz
