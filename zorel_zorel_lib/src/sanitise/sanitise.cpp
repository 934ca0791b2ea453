#include "sanitise/sanitise.h"

#include <array>
#include <memory>

#include "brain/pattern.h"

namespace zorel_zorel_lib {

namespace {

struct Rule {
  const char* kind;
  brain::Pattern pattern;
};

// The published prefixes: OpenAI-style "sk-", Hugging Face "hf_", GitHub
// "ghp_/gho_/ghu_/ghs_/ghr_", Slack "xoxb-/xoxa-/xoxp-/xoxr-/xoxs-", AWS "AKIA".
constexpr const char* kSecret =
    R"(\b(?:sk-[A-Za-z0-9_-]{16,}|hf_[A-Za-z0-9]{16,}|gh[pousr]_[A-Za-z0-9]{20,}|xox[baprs]-[A-Za-z0-9-]{10,}|AKIA[0-9A-Z]{16})\b)";
constexpr const char* kEmail = R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)";
constexpr const char* kIban = R"(\b[A-Z]{2}\d{2}(?: ?[A-Z0-9]{4}){3,7}(?: ?[A-Z0-9]{1,3})?\b)";
constexpr const char* kCard = R"(\b(?:\d{4}[ -]?){3}\d{4}\b)";
constexpr const char* kPhone = R"((?:\+\d{1,3}[ .-]?)?(?:\(\d{1,4}\)[ .-]?)?\d{2,4}(?:[ .-]?\d{2,4}){2,4})";

const std::array<std::unique_ptr<Rule>, 5>& rules() {
  static const std::array<std::unique_ptr<Rule>, 5> all = {
      std::unique_ptr<Rule>(new Rule{"secret", brain::Pattern(kSecret, "sanitiser pattern")}),
      std::unique_ptr<Rule>(new Rule{"email", brain::Pattern(kEmail, "sanitiser pattern")}),
      std::unique_ptr<Rule>(new Rule{"iban", brain::Pattern(kIban, "sanitiser pattern")}),
      std::unique_ptr<Rule>(new Rule{"card", brain::Pattern(kCard, "sanitiser pattern")}),
      std::unique_ptr<Rule>(new Rule{"phone", brain::Pattern(kPhone, "sanitiser pattern")}),
  };
  return all;
}

}  // namespace

Sanitised sanitise(std::string_view input) {
  Sanitised out{std::string(input), {}};
  for (const auto& rule : rules()) {
    std::string next;
    std::size_t count = 0, copied = 0, from = 0;
    const std::string& work = out.text;
    while (from <= work.size()) {
      auto m = rule->pattern.find(work, from);
      if (!m) break;
      if (m->end == m->start) {  // no rule matches empty text; guard anyway
        from = m->end + 1;
        continue;
      }
      next.append(work, copied, m->start - copied);
      next += '[';
      next += rule->kind;
      next += ']';
      copied = from = m->end;
      ++count;
    }
    if (count == 0) continue;
    next.append(work, copied, std::string::npos);
    out.text = std::move(next);
    out.redactions.push_back({rule->kind, count});
  }
  return out;
}

nlohmann::ordered_json to_json(const Redaction& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = r.kind;
  j["count"] = r.count;
  return j;
}

}  // namespace zorel_zorel_lib
