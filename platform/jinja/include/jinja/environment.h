#pragma once
// A Jinja-compatible template engine: the subset of the language that chat
// templates use. An Environment holds settings, named templates, global values
// and extra filters; rendering a template returns the text or an error value.
//
// Thread safety: an Environment may be shared for concurrent renders once it
// is fully set up (adding templates, globals or filters is not thread-safe).
// Renders read the context; a template that mutates a list or map of the
// context (`append`, `update`) mutates the caller's value.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "jinja/error.h"
#include "jinja/options.h"
#include "jinja/value.h"

namespace jinja {

namespace detail {
struct EnvironmentData;
}

class Environment {
 public:
  explicit Environment(Options options = {});
  ~Environment();
  Environment(Environment&&) noexcept;
  Environment& operator=(Environment&&) noexcept;

  const Options& options() const;

  // Parses `source` and registers it under `name` (replacing one of that name).
  // A syntax error is returned with its line and `name`.
  [[nodiscard]] Result<void> add_template(std::string name, std::string_view source);
  // A global value seen by every template; functions are values made with Value::function.
  void add_global(std::string name, Value value);
  void add_function(std::string name, NativeFunction fn);
  // A filter; replaces a built-in filter of the same name.
  void add_filter(std::string name, FilterFunction fn);

  // Renders the template `name` with the variables of `context` (a map; none
  // or undefined mean no variables).
  [[nodiscard]] Result<std::string> render(std::string_view name, const Value& context) const;

 private:
  std::unique_ptr<detail::EnvironmentData> data_;
};

// Parses and renders `source` once, registered under the name "template".
[[nodiscard]] Result<std::string> render_string(std::string_view source, const Value& context,
                                                const Options& options = {});

}  // namespace jinja
