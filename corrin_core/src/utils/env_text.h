// Environment and text helpers of the model-file code: environment variables
// read as text, Unicode whitespace trimming, lossy UTF-8, OS error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corrin_core::utils {

// The value of an environment variable; unset or not valid UTF-8 count as
// unset. An empty value is a present, empty text. Read afresh on every call.
std::optional<std::string> env_text(const char* name);

bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// Leading and trailing Unicode whitespace removed.
std::string_view trim_unicode(std::string_view s);
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace corrin_core::utils
