#include "pre_tokenizers/pre_tokenizer.h"

#include <utf8proc.h>

#include <utility>

#include "support/byte_level.h"
#include "support/regex.h"
#include "support/try.h"
#include "support/utf8.h"

namespace tokenizers {

namespace {

struct Segment {
  std::size_t begin, end;
  bool match;
};

// Cuts `text` at the matches of `re` and joins the parts as `behavior` says.
Result<void> split_by(const Regex& re, SplitBehavior behavior, bool invert, const std::string& text,
                      std::vector<Segment>& segs, std::vector<std::string>& out) {
  segs.clear();
  std::size_t pos = 0, b = 0, e = 0;
  while (pos < text.size() && TOK_TRY(re.find(text, pos, &b, &e))) {
    if (b > pos) segs.push_back({pos, b, invert});
    segs.push_back({b, e, !invert});
    pos = e;
  }
  if (pos < text.size()) segs.push_back({pos, text.size(), invert});

  auto emit = [&](std::size_t from, std::size_t to) {
    if (to > from) out.emplace_back(text, from, to - from);
  };
  switch (behavior) {
    case SplitBehavior::Removed:
      for (const auto& s : segs)
        if (!s.match) emit(s.begin, s.end);
      break;
    case SplitBehavior::Isolated:
      for (const auto& s : segs) emit(s.begin, s.end);
      break;
    case SplitBehavior::MergedWithPrevious: {
      std::size_t start = 0;
      for (std::size_t i = 0; i < segs.size(); ++i) {
        const bool next_is_match = i + 1 < segs.size() && segs[i + 1].match;
        if (!next_is_match) {
          emit(start, segs[i].end);
          start = segs[i].end;
        }
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      std::size_t start = 0;
      for (std::size_t i = 0; i < segs.size(); ++i) {
        if (segs[i].match && segs[i].begin > start) {
          emit(start, segs[i].begin);
          start = segs[i].begin;
        }
      }
      emit(start, text.size());
      break;
    }
    case SplitBehavior::Contiguous: {
      std::size_t i = 0;
      while (i < segs.size()) {
        std::size_t j = i + 1;
        if (segs[i].match)
          while (j < segs.size() && segs[j].match) ++j;
        emit(segs[i].begin, segs[j - 1].end);
        i = j;
      }
      break;
    }
  }
  return {};
}

class Split final : public PreTokenizer {
 public:
  Split(Regex re, SplitBehavior behavior, bool invert) : re_(std::move(re)), behavior_(behavior), invert_(invert) {}
  Result<void> split(std::vector<std::string>& pieces, bool) const override {
    std::vector<std::string> out;
    out.reserve(pieces.size() * 2);
    std::vector<Segment> segs;
    for (const auto& p : pieces) TOK_TRY(split_by(re_, behavior_, invert_, p, segs, out));
    pieces = std::move(out);
    return {};
  }
  std::string name() const override { return "Split"; }

 private:
  Regex re_;
  SplitBehavior behavior_;
  bool invert_;
};

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, std::optional<Regex> re) : add_prefix_space_(add_prefix_space), re_(std::move(re)) {}
  Result<void> split(std::vector<std::string>& pieces, bool) const override {
    if (add_prefix_space_)
      for (auto& p : pieces)
        if (p[0] != ' ') p.insert(0, 1, ' ');
    if (re_) {
      std::vector<std::string> out;
      out.reserve(pieces.size() * 2);
      std::vector<Segment> segs;
      for (const auto& p : pieces) TOK_TRY(split_by(*re_, SplitBehavior::Isolated, false, p, segs, out));
      pieces = std::move(out);
    }
    std::string enc;
    for (auto& p : pieces) {
      enc.clear();
      byte_level::append_encoded(enc, p);
      p.swap(enc);
    }
    return {};
  }
  std::string name() const override { return "ByteLevel"; }

 private:
  bool add_prefix_space_;
  std::optional<Regex> re_;
};

bool is_numeric(uint32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  const auto c = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}

class Digits final : public PreTokenizer {
 public:
  explicit Digits(bool individual) : individual_(individual) {}
  Result<void> split(std::vector<std::string>& pieces, bool) const override {
    std::vector<std::string> out;
    for (const auto& p : pieces) {
      std::size_t start = 0, i = 0;
      bool run_digits = false;
      while (i < p.size()) {
        std::size_t len = 0;
        const bool d = is_numeric(utf8::decode(p, i, &len));
        if (i > start && (d != run_digits || (d && individual_))) {
          out.emplace_back(p, start, i - start);
          start = i;
        }
        run_digits = d;
        i += len;
      }
      if (i > start) out.emplace_back(p, start, i - start);
    }
    pieces = std::move(out);
    return {};
  }
  std::string name() const override { return "Digits"; }

 private:
  bool individual_;
};

class Metaspace final : public PreTokenizer {
 public:
  Metaspace(std::string replacement, PrependScheme scheme, bool split)
      : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {}
  Result<void> split(std::vector<std::string>& pieces, bool first_at_start) const override {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      std::string t;
      for (char c : pieces[k]) {
        if (c == ' ')
          t += replacement_;
        else
          t += c;
      }
      const bool prepend = scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && k == 0 && first_at_start);
      if (prepend && t.compare(0, replacement_.size(), replacement_) != 0) t.insert(0, replacement_);
      if (!split_) {
        out.push_back(std::move(t));
        continue;
      }
      std::size_t start = 0;
      for (std::size_t at = t.find(replacement_, 1); at != std::string::npos; at = t.find(replacement_, at + 1)) {
        if (at > start) out.emplace_back(t, start, at - start);
        start = at;
      }
      if (t.size() > start) out.emplace_back(t, start);
    }
    pieces = std::move(out);
    return {};
  }
  std::string name() const override { return "Metaspace"; }

 private:
  std::string replacement_;
  PrependScheme scheme_;
  bool split_;
};

class Sequence final : public PreTokenizer {
 public:
  explicit Sequence(std::vector<PreTokenizerPtr> steps) : steps_(std::move(steps)) {}
  Result<void> split(std::vector<std::string>& pieces, bool first_at_start) const override {
    for (const auto& s : steps_) TOK_TRY(s->split(pieces, first_at_start));
    return {};
  }
  std::string name() const override {
    std::string n = "Sequence[";
    for (std::size_t i = 0; i < steps_.size(); ++i) n += (i ? ", " : "") + steps_[i]->name();
    return n + "]";
  }

 private:
  std::vector<PreTokenizerPtr> steps_;
};

// Built-in expressions compile; a failure here is a programming error caught by the tests.
Regex builtin(const char* pattern) { return *Regex::compile(pattern); }

}  // namespace

namespace pre_tokenizers {

PreTokenizerPtr byte_level(bool add_prefix_space, bool use_regex) {
  static const Regex gpt2 = builtin(kGpt2Pattern);
  return std::make_shared<ByteLevel>(add_prefix_space, use_regex ? std::optional<Regex>(gpt2) : std::nullopt);
}

Result<PreTokenizerPtr> split(const std::string& pattern, SplitBehavior behavior, bool invert, bool is_regex) {
  if (!is_regex && pattern.empty()) return fail("Split: the pattern is empty");
  Regex re = TOK_TRY(is_regex ? Regex::compile(pattern) : Regex::literal(pattern));
  return std::make_shared<Split>(std::move(re), behavior, invert);
}

PreTokenizerPtr digits(bool individual_digits) { return std::make_shared<Digits>(individual_digits); }

PreTokenizerPtr whitespace() {
  static const Regex words = builtin(R"(\w+|[^\w\s]+)");
  return std::make_shared<Split>(words, SplitBehavior::Removed, true);
}

PreTokenizerPtr whitespace_split() {
  static const Regex spaces = builtin(R"(\s+)");
  return std::make_shared<Split>(spaces, SplitBehavior::Removed, false);
}

PreTokenizerPtr metaspace(std::string replacement, PrependScheme scheme, bool split) {
  return std::make_shared<Metaspace>(std::move(replacement), scheme, split);
}

PreTokenizerPtr sequence(std::vector<PreTokenizerPtr> steps) { return std::make_shared<Sequence>(std::move(steps)); }

}  // namespace pre_tokenizers

}  // namespace tokenizers
