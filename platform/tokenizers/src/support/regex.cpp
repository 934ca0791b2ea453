#define PCRE2_CODE_UNIT_WIDTH 8
#include "support/regex.h"

#include <pcre2.h>

#include <string>

namespace tokenizers {

struct Regex::Code {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~Code() { pcre2_code_free(code); }
};

namespace {

std::string pcre_message(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

// Per-thread matching state shared by every expression: match data for the
// whole match, a JIT stack, and limits that keep a pathological expression
// from running away.
struct Scratch {
  pcre2_match_data* data = pcre2_match_data_create(32, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
  Scratch() {
    pcre2_jit_stack_assign(context, nullptr, stack);
    pcre2_set_match_limit(context, 50'000'000);
    pcre2_set_depth_limit(context, 100'000);
  }
  ~Scratch() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

std::string quote(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 4);
  out += "\\Q";
  std::size_t pos = 0;
  // \E inside the literal has to leave the quoted run and come back.
  for (std::size_t at; (at = text.find("\\E", pos)) != std::string::npos; pos = at + 2) {
    out.append(text, pos, at - pos);
    out += "\\E\\\\E\\Q";
  }
  out.append(text, pos);
  out += "\\E";
  return out;
}

}  // namespace

Result<Regex> Regex::compile(const std::string& pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
  if (code == nullptr) {
    return fail("invalid regular expression at offset " + std::to_string(offset) + ": " + pcre_message(err));
  }
  Regex r;
  r.code_ = std::make_shared<Code>();
  r.code_->code = code;
  r.code_->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  r.pattern_ = pattern;
  return r;
}

Result<Regex> Regex::literal(const std::string& literal) { return compile(quote(literal)); }

Result<bool> Regex::find(std::string_view subject, std::size_t start, std::size_t* begin,
                         std::size_t* end) const {
  Scratch& s = scratch();
  const auto* subj = reinterpret_cast<PCRE2_SPTR>(subject.data());
  while (start <= subject.size()) {
    const int rc = code_->jit
                       ? pcre2_jit_match(code_->code, subj, subject.size(), start, 0, s.data, s.context)
                       : pcre2_match(code_->code, subj, subject.size(), start, PCRE2_NO_UTF_CHECK, s.data,
                                     s.context);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) return fail("regular expression failed: " + pcre_message(rc));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
    if (ov[1] > ov[0]) {
      *begin = ov[0];
      *end = ov[1];
      return true;
    }
    // An empty match cuts nothing: look again one character further on.
    start = ov[0] + 1;
    while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) ++start;
  }
  return false;
}

}  // namespace tokenizers
