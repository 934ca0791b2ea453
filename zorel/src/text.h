// Text helpers for names and values that come from outside (file listings,
// environment variables): UTF-8 validity and lossy conversion.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorel::text {

bool valid_utf8(std::string_view s);
// Every byte sequence that is not valid UTF-8 becomes U+FFFD.
std::string lossy_utf8(std::string_view s);
// The variable's value; nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_var(const char* name);

}  // namespace zorel::text
