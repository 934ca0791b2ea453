#include "brain/pattern.h"

#include <cstdio>
#include <cstdlib>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace zorel_zorel_lib::brain {

struct Pattern::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

Pattern::Pattern(std::string_view pattern, const char* what) : code_(std::make_unique<Code>()) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (!code_->code) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
  // JIT is only a speed-up; matching works without it.
  (void)pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() = default;

std::optional<Pattern::Match> Pattern::find(std::string_view text, std::size_t from) const {
  if (from > text.size()) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  if (!md) return std::nullopt;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, md, nullptr);
  std::optional<Match> out;
  if (rc > 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    uint32_t pairs = pcre2_get_ovector_count(md);
    Match m;
    m.start = ov[0];
    m.end = ov[1];
    for (uint32_t i = 1; i < pairs; ++i) {
      if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET)
        m.groups.emplace_back(std::pair<std::size_t, std::size_t>(ov[2 * i], ov[2 * i + 1]));
      else
        m.groups.emplace_back(std::nullopt);
    }
    out = std::move(m);
  }
  pcre2_match_data_free(md);
  return out;
}

}  // namespace zorel_zorel_lib::brain
