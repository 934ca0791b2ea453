#include "jinja/functions.h"

#include <locale.h>
#include <time.h>

#include <vector>

namespace jinja {

namespace {

Result<std::string> one_text_argument(const CallArgs& args, const char* fn) {
  if (args.positional.size() != 1 || !args.keywords.empty())
    return tl::unexpected(Error(Error::Kind::BadArguments, std::string(fn) + "() takes exactly one argument"));
  if (!args.positional[0].is_string())
    return tl::unexpected(Error(Error::Kind::BadArguments, std::string(fn) + "() argument must be a text"));
  return args.positional[0].as_string();
}

}  // namespace

NativeFunction raise_exception_function() {
  return [](CallArgs& args) -> Result<Value> {
    std::string message = JINJA_TRY(one_text_argument(args, "raise_exception"));
    return tl::unexpected(Error(Error::Kind::InvalidOperation, std::move(message)));
  };
}

NativeFunction strftime_now_function(std::function<std::time_t()> clock) {
  return [clock = std::move(clock)](CallArgs& args) -> Result<Value> {
    const std::string pattern = JINJA_TRY(one_text_argument(args, "strftime_now"));
    const std::time_t now = clock ? clock() : std::time(nullptr);
    return Value(JINJA_TRY(strftime_utc(pattern, now)));
  };
}

Result<std::string> strftime_utc(std::string_view pattern, std::time_t t) {
  // Only the conversions of C's strftime are passed on; anything else (a
  // platform extension, a lone "%" at the end) is refused rather than left
  // to the C library's unspecified handling.
  static constexpr std::string_view allowed = "aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ%";
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 >= pattern.size() || allowed.find(pattern[i + 1]) == std::string_view::npos)
      return tl::unexpected(Error(Error::Kind::InvalidOperation, "strftime pattern not supported: " + std::string(pattern)));
    ++i;
  }
  if (pattern.empty()) return std::string();
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return tl::unexpected(Error(Error::Kind::InvalidOperation, "time out of range"));
  const std::string fmt(pattern);
  // English month and day names whatever locale the program has set: the
  // "C" locale, passed explicitly.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  std::vector<char> buf(fmt.size() * 16 + 64);
  const size_t n = c_locale ? strftime_l(buf.data(), buf.size(), fmt.c_str(), &tm, c_locale)
                            : std::strftime(buf.data(), buf.size(), fmt.c_str(), &tm);
  if (n == 0) return tl::unexpected(Error(Error::Kind::InvalidOperation, "strftime pattern gave no text: " + fmt));
  return std::string(buf.data(), n);
}

}  // namespace jinja
