#pragma once
// Ready-made template functions that chat templates expect from their host.
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "jinja/error.h"
#include "jinja/value.h"

namespace jinja {

// raise_exception(message): fails the render with kind InvalidOperation and
// the message as its detail. Exactly one text argument.
NativeFunction raise_exception_function();

// strftime_now(pattern): the clock's current time in UTC formatted with a
// strftime pattern (English month and day names). `clock` defaults to the
// system clock. Exactly one text argument.
NativeFunction strftime_now_function(std::function<std::time_t()> clock = {});

// Formats `t` (UTC) with a strftime pattern; a pattern the formatter rejects
// (or whose result would be unreasonably long) is an error.
[[nodiscard]] Result<std::string> strftime_utc(std::string_view pattern, std::time_t t);

}  // namespace jinja
