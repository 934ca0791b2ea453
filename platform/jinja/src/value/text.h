#pragma once
// Text helpers with Python's behaviour where templates can see the difference:
// float printing, repr() quoting, code-point counting and case changes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace jinja {

// Python's repr() of a float: shortest round-trip digits, "1.0", "1e+16", "inf", "nan".
std::string format_float(double d);
// Python's repr() of a text: single quotes unless the text holds only single
// quotes, escapes for backslash, quotes and control characters.
std::string python_repr(std::string_view s);

// Byte offsets of the code points of a UTF-8 text, plus its size at the end.
// Invalid bytes count as one code point each.
std::vector<size_t> code_point_offsets(std::string_view s);
size_t code_point_count(std::string_view s);

bool is_space(char c);
std::string_view strip(std::string_view s, std::string_view chars, bool left, bool right);
// Python's whitespace split (runs of whitespace, no empty parts).
std::vector<std::string> split_whitespace(std::string_view s, long max_splits);

// ASCII case changes; other bytes pass unchanged.
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
std::string title_case(std::string_view s);
std::string capitalize(std::string_view s);

// HTML escaping of & < > " '.
std::string html_escape(std::string_view s);

// Replaces up to `count` (negative: all) occurrences; an empty `from` inserts
// between code points as Python does.
std::string replace_text(std::string_view s, std::string_view from, std::string_view to, long count);

}  // namespace jinja
