#include "brain/scrubber.h"

#include <algorithm>
#include <optional>
#include <string>

#include "brain/pattern.h"
#include "brain/text.h"

namespace zorel_zorel_lib::brain {

const char* const SCRUB_LINE = "I'm Zorel, your private assistant from Talvane.";

namespace {

#define ZOREL_VENDORS                                                                                          \
  R"(qwen\w*|alibaba|tongyi|anthropic|claude|openai|chatgpt|gpt[-\s]?\d[\w.]*|gpt|llama\s?\d*|meta\s+ai|mistral|)" \
  R"(mixtral|gemini|gemma|deepseek|phi[-\s]?\d[\w.]*|google|microsoft|copilot|grok|cohere|bard)"

const Pattern& vendor_re() {
  static const Pattern p(R"((?i)\b(?:)" ZOREL_VENDORS R"()\b)", "valid regex");
  return p;
}

const Pattern& self_id_re() {
  static const Pattern p(
      R"((?i)\b(?:i(?:'|’)?m|i\s+am)\s+(?:an?\s+|the\s+)?(?:\w+\s+)?(?:)" ZOREL_VENDORS
      R"()\b|\bmy\s+name\s+is\s+(?:)" ZOREL_VENDORS
      R"()\b|\b(?:called|named|based\s+on|powered\s+by|built\s+on|(?:created|developed|trained|built|made|designed|released)\s+by|model\s+(?:from|by|of))\s+(?:\w+\s+)?(?:)" ZOREL_VENDORS
      R"()\b)",
      "valid regex");
  return p;
}

const Pattern& cue_re() {
  static const Pattern p(
      R"((?i)\b(?:i(?:'|’)m|i\s+am|my\s+name\s+is|called|named|based\s+on|powered\s+by|built\s+on|(?:created|developed|trained|built|made|designed|released)\s+by|model\s+(?:from|by|of))\b)",
      "valid regex");
  return p;
}

#undef ZOREL_VENDORS

bool is_end_mark(char32_t c) { return c == '.' || c == '!' || c == '?'; }

// Byte length of the first complete sentence of `s`, if any.
std::optional<std::size_t> sentence_end(std::string_view s) {
  std::size_t i = 0, len = 0;
  while (i < s.size()) {
    char32_t c = text::decode(s, i, len);
    if (c == '\n') return i + len;
    if (is_end_mark(c)) {
      std::size_t j = i + len;
      if (j >= s.size()) return std::nullopt;  // may still be followed by a space
      std::size_t len2 = 0;
      char32_t next = text::decode(s, j, len2);
      if (text::is_white_space(next)) return j + len2;
    }
    i += len;
  }
  return std::nullopt;
}

// Byte offset where the second-to-last word begins; 0 with fewer than two.
std::size_t second_to_last_word(std::string_view s) {
  std::size_t last = std::string_view::npos, before = std::string_view::npos;
  bool in_word = false;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    bool ws = text::is_white_space(text::decode(s, i, len));
    if (!ws && !in_word) {
      before = last;
      last = i;
    }
    in_word = !ws;
  }
  return before == std::string_view::npos ? 0 : before;
}

}  // namespace

std::string Scrubber::push(std::string_view piece) {
  pending_.append(piece);
  std::string out;
  while (auto end = sentence_end(pending_)) {
    std::string sentence = pending_.substr(0, *end);
    pending_.erase(0, *end);
    out += finish_sentence(sentence);
  }
  std::string_view head = std::string_view(kept_).substr(sentence_start_);
  std::string candidate = std::string(head) + pending_;
  if (vendor_re().search(candidate)) return out;
  std::size_t release = second_to_last_word(pending_);
  for (std::size_t from = 0; from <= candidate.size();) {
    auto m = cue_re().find(candidate, from);
    if (!m) break;
    if (text::word_count(std::string_view(candidate).substr(m->end)) <= 3) {
      std::size_t at = m->start >= head.size() ? m->start - head.size() : 0;
      release = std::min(release, at);
      break;
    }
    from = m->end > m->start ? m->end : m->end + 1;
  }
  release = text::floor_boundary(pending_, release);
  if (release == 0) return out;
  std::string early = pending_.substr(0, release);
  pending_.erase(0, release);
  kept_ += early;
  replaced_ = false;
  out += early;
  return out;
}

std::string Scrubber::finish_sentence(std::string_view sentence) {
  std::string candidate = kept_.substr(sentence_start_) + std::string(sentence);
  std::string out;
  if (vendor_re().search(candidate) && self_id_re().search(candidate)) {
    kept_.resize(sentence_start_);
    std::string_view body = text::trim_end(sentence);
    std::string tail(sentence.substr(body.size()));
    if (!replaced_) {
      out = std::string(SCRUB_LINE) + tail;
      kept_ += out;
      replaced_ = true;
    }
  } else {
    replaced_ = false;
    kept_.append(sentence);
    out = std::string(sentence);
  }
  sentence_start_ = kept_.size();
  return out;
}

std::string Scrubber::take_pending() {
  std::string p = std::move(pending_);
  pending_.clear();
  return p;
}

std::string Scrubber::flush() {
  std::string rest = take_pending();
  if (rest.empty()) return {};
  return finish_sentence(rest);
}

}  // namespace zorel_zorel_lib::brain
