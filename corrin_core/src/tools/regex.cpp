#define PCRE2_CODE_UNIT_WIDTH 8
#include "tools/regex.h"

#include <pcre2.h>

namespace corrin_core {

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(buf));
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::string_view Regex::Match::group(std::string_view text, std::size_t i) const {
  if (i >= groups.size() || groups[i].first == std::string_view::npos) return {};
  return text.substr(groups[i].first, groups[i].second - groups[i].first);
}

Regex::Regex(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (c == nullptr) {
    compile_error_ = "pattern " + std::string(pattern) + " does not compile at offset " +
                     std::to_string(offset) + ": " + pcre2_message(err);
    return;
  }
  // Without JIT support the interpreter runs the same pattern.
  (void)pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
  code_ = std::make_unique<Code>();
  code_->code = c;
}

Regex::~Regex() = default;

std::size_t Regex::group_index(std::string_view name) const {
  if (!code_) return 0;
  const std::string n(name);
  const int i = pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  return i > 0 ? static_cast<std::size_t>(i) : 0;
}

tessra_core::Result<std::vector<Regex::Match>> Regex::find_all(std::string_view text) const {
  using tessra_core::Error;
  if (!code_) return tl::unexpected(Error::msg(compile_error_));
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
  if (!data) return tl::unexpected(Error::msg("out of memory for a pattern match"));
  std::vector<Match> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                               start, 0, data.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return tl::unexpected(Error::msg("tool-call pattern failed: " + pcre2_message(rc)));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    const uint32_t pairs = pcre2_get_ovector_count(data.get());
    Match m;
    m.groups.reserve(pairs);
    for (uint32_t i = 0; i < pairs; ++i) {
      const PCRE2_SIZE a = ov[2 * i], b = ov[2 * i + 1];
      if (a == PCRE2_UNSET || i >= static_cast<uint32_t>(rc))
        m.groups.emplace_back(std::string_view::npos, std::string_view::npos);
      else
        m.groups.emplace_back(a, b);
    }
    const std::size_t end = m.groups[0].second;
    const bool empty = end == m.groups[0].first;
    out.push_back(std::move(m));
    // An empty match moves on by one byte so the scan always advances.
    start = end;
    if (empty) {
      ++start;
      while (start < text.size() && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) ++start;
    }
  }
  return out;
}

}  // namespace corrin_core
