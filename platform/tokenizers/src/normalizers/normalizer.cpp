#include "normalizers/normalizer.h"

#include <utf8proc.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "support/regex.h"
#include "support/try.h"
#include "support/utf8.h"

namespace tokenizers {

namespace {

bool is_ascii(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

class UnicodeForm final : public Normalizer {
 public:
  UnicodeForm(int options, const char* name) : options_(options), name_(name) {}
  Result<void> normalize(std::string& text) const override {
    // ASCII text is its own normal form in all four forms.
    if (is_ascii(text)) return {};
    utf8proc_uint8_t* out = nullptr;
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &out, static_cast<utf8proc_option_t>(options_ | UTF8PROC_STABLE));
    if (n < 0) return fail(std::string("Unicode normalization failed: ") + utf8proc_errmsg(n));
    text.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    std::free(out);
    return {};
  }
  std::string name() const override { return name_; }

 private:
  int options_;
  const char* name_;
};

class Lowercase final : public Normalizer {
 public:
  Result<void> normalize(std::string& text) const override {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      std::size_t len = 0;
      const uint32_t cp = utf8::decode(text, i, &len);
      utf8::append(out, static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
      i += len;
    }
    text = std::move(out);
    return {};
  }
  std::string name() const override { return "Lowercase"; }
};

bool is_white(uint32_t cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  Result<void> normalize(std::string& text) const override {
    std::size_t b = 0, e = text.size();
    if (left_) {
      while (b < e) {
        std::size_t len = 0;
        if (!is_white(utf8::decode(text, b, &len))) break;
        b += len;
      }
    }
    if (right_) {
      while (e > b) {
        std::size_t s = e - 1;
        while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
        std::size_t len = 0;
        if (!is_white(utf8::decode(text, s, &len))) break;
        e = s;
      }
    }
    text = text.substr(b, e - b);
    return {};
  }
  std::string name() const override { return "Strip"; }

 private:
  bool left_, right_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string text) : text_(std::move(text)) {}
  Result<void> normalize(std::string& text) const override {
    if (!text.empty()) text.insert(0, text_);
    return {};
  }
  std::string name() const override { return "Prepend"; }

 private:
  std::string text_;
};

class Replace final : public Normalizer {
 public:
  Replace(Regex re, std::string content) : re_(std::move(re)), content_(std::move(content)) {}
  Result<void> normalize(std::string& text) const override {
    std::string out;
    std::size_t pos = 0, b = 0, e = 0;
    bool any = false;
    while (pos < text.size() && TOK_TRY(re_.find(text, pos, &b, &e))) {
      out.append(text, pos, b - pos);
      out += content_;
      pos = e;
      any = true;
    }
    if (!any) return {};
    out.append(text, pos);
    text = std::move(out);
    return {};
  }
  std::string name() const override { return "Replace"; }

 private:
  Regex re_;
  std::string content_;
};

class Sequence final : public Normalizer {
 public:
  explicit Sequence(std::vector<NormalizerPtr> steps) : steps_(std::move(steps)) {}
  Result<void> normalize(std::string& text) const override {
    for (const auto& s : steps_) TOK_TRY(s->normalize(text));
    return {};
  }
  std::string name() const override {
    std::string n = "Sequence[";
    for (std::size_t i = 0; i < steps_.size(); ++i) n += (i ? ", " : "") + steps_[i]->name();
    return n + "]";
  }

 private:
  std::vector<NormalizerPtr> steps_;
};

}  // namespace

namespace normalizers {
NormalizerPtr nfc() { return std::make_shared<UnicodeForm>(UTF8PROC_COMPOSE, "NFC"); }
NormalizerPtr nfd() { return std::make_shared<UnicodeForm>(UTF8PROC_DECOMPOSE, "NFD"); }
NormalizerPtr nfkc() { return std::make_shared<UnicodeForm>(UTF8PROC_COMPOSE | UTF8PROC_COMPAT, "NFKC"); }
NormalizerPtr nfkd() { return std::make_shared<UnicodeForm>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT, "NFKD"); }
NormalizerPtr lowercase() { return std::make_shared<Lowercase>(); }
NormalizerPtr strip(bool left, bool right) { return std::make_shared<Strip>(left, right); }
NormalizerPtr prepend(std::string text) { return std::make_shared<Prepend>(std::move(text)); }
Result<NormalizerPtr> replace(std::string pattern, std::string content, bool is_regex) {
  if (!is_regex && pattern.empty()) return fail("Replace: the pattern is empty");
  Regex re = TOK_TRY(is_regex ? Regex::compile(pattern) : Regex::literal(pattern));
  return std::make_shared<Replace>(std::move(re), std::move(content));
}
NormalizerPtr sequence(std::vector<NormalizerPtr> steps) { return std::make_shared<Sequence>(std::move(steps)); }
}  // namespace normalizers

}  // namespace tokenizers
