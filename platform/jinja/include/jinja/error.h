#pragma once
// Errors of the template engine. Every failure of parsing or rendering is
// returned as a value; nothing the engine does throws across its interface.
#include <string>

#include <tl/expected.hpp>

namespace jinja {

struct Error {
  enum class Kind {
    Syntax,            // the template source does not parse
    UndefinedValue,    // an operation that needs a value met an undefined one
    InvalidOperation,  // wrong kinds of values, raise_exception, bad call
    UnknownFilter,
    UnknownTest,
    BadArguments,      // missing, extra or ill-typed arguments of a call
    TemplateNotFound,
    LimitExceeded,     // recursion, output size, container size or step limit
  };

  Kind kind = Kind::InvalidOperation;
  std::string detail;
  std::string template_name;  // empty when not known
  int line = 0;               // 1-based; 0 when not known

  Error() = default;
  Error(Kind k, std::string d) : kind(k), detail(std::move(d)) {}

  // "<kind>: <detail> (in <template>:<line>)"; the location part only when known.
  std::string message() const;
};

// The short name of a kind, e.g. "syntax error".
const char* kind_name(Error::Kind kind);

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error::Kind kind, std::string detail) {
  return tl::unexpected<Error>(Error(kind, std::move(detail)));
}

namespace detail {
template <class T>
T try_take(Result<T>&& r) {
  return std::move(*r);
}
inline void try_take(Result<void>&&) {}
}  // namespace detail

}  // namespace jinja

// JINJA_TRY(expr): yields the value of a Result (nothing for Result<void>) or
// returns its error from the enclosing function.
#define JINJA_TRY(...)                                                \
  ({                                                                  \
    auto jinja_try_result_ = (__VA_ARGS__);                           \
    if (!jinja_try_result_)                                           \
      return ::tl::unexpected(std::move(jinja_try_result_).error());  \
    ::jinja::detail::try_take(std::move(jinja_try_result_));          \
  })
