#include "pre_tokenizers/pre_tokenizer.h"

#include <utf8proc.h>

#include <utility>

#include "support/byte_level.h"
#include "support/regex.h"
#include "support/try.h"
#include "support/utf8.h"

namespace tokenizers {

namespace {

// Cuts `text` at the matches of `re` and joins the parts as `behavior` says,
// sending each finished piece on as soon as it is known.
Result<void> split_by(const Regex& re, SplitBehavior behavior, bool invert, std::string_view text, bool at_start,
                      const PieceSink& sink) {
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t start = 0, pending = kNone, run_begin = kNone, run_end = kNone;
  auto emit = [&](std::size_t from, std::size_t to) -> Result<void> {
    if (to > from) return sink(text.substr(from, to - from), at_start && from == 0);
    return {};
  };
  auto segment = [&](std::size_t b, std::size_t e, bool match) -> Result<void> {
    switch (behavior) {
      case SplitBehavior::Removed:
        if (!match) return emit(b, e);
        return {};
      case SplitBehavior::Isolated:
        return emit(b, e);
      case SplitBehavior::MergedWithPrevious:
        if (match) {
          pending = e;
        } else if (pending != kNone) {
          TOK_TRY(emit(start, b));
          start = b;
          pending = kNone;
        }
        return {};
      case SplitBehavior::MergedWithNext:
        if (match && b > start) {
          TOK_TRY(emit(start, b));
          start = b;
        }
        return {};
      case SplitBehavior::Contiguous:
        if (match) {
          if (run_begin != kNone && b == run_end) {
            run_end = e;
            return {};
          }
          if (run_begin != kNone) TOK_TRY(emit(run_begin, run_end));
          run_begin = b;
          run_end = e;
          return {};
        }
        if (run_begin != kNone) TOK_TRY(emit(run_begin, run_end));
        run_begin = kNone;
        return emit(b, e);
    }
    return {};
  };
  std::size_t pos = 0, b = 0, e = 0;
  while (pos < text.size() && TOK_TRY(re.find(text, pos, &b, &e))) {
    if (b > pos) TOK_TRY(segment(pos, b, invert));
    TOK_TRY(segment(b, e, !invert));
    pos = e;
  }
  if (pos < text.size()) TOK_TRY(segment(pos, text.size(), invert));
  switch (behavior) {
    case SplitBehavior::MergedWithPrevious:
    case SplitBehavior::MergedWithNext:
      return emit(start, text.size());
    case SplitBehavior::Contiguous:
      if (run_begin != kNone) return emit(run_begin, run_end);
      return {};
    default:
      return {};
  }
}

class Split final : public PreTokenizer {
 public:
  Split(Regex re, SplitBehavior behavior, bool invert) : re_(std::move(re)), behavior_(behavior), invert_(invert) {}
  Result<void> split(std::string_view piece, bool at_start, const PieceSink& sink) const override {
    return split_by(re_, behavior_, invert_, piece, at_start, sink);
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
  Result<void> split(std::string_view piece, bool at_start, const PieceSink& sink) const override {
    std::string spaced;
    if (add_prefix_space_ && piece[0] != ' ') {
      spaced.reserve(piece.size() + 1);
      spaced += ' ';
      spaced += piece;
      piece = spaced;
    }
    std::string enc;
    auto encode = [&](std::string_view p, bool s) -> Result<void> {
      enc.clear();
      byte_level::append_encoded(enc, p);
      return sink(enc, s);
    };
    if (!re_) return encode(piece, at_start);
    return split_by(*re_, SplitBehavior::Isolated, false, piece, at_start, PieceSink(encode));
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
  Result<void> split(std::string_view p, bool at_start, const PieceSink& sink) const override {
    std::size_t start = 0, i = 0;
    bool run_digits = false;
    while (i < p.size()) {
      std::size_t len = 0;
      const bool d = is_numeric(utf8::decode(p, i, &len));
      if (i > start && (d != run_digits || (d && individual_))) {
        TOK_TRY(sink(p.substr(start, i - start), at_start && start == 0));
        start = i;
      }
      run_digits = d;
      i += len;
    }
    if (i > start) TOK_TRY(sink(p.substr(start, i - start), at_start && start == 0));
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
  Result<void> split(std::string_view piece, bool at_start, const PieceSink& sink) const override {
    std::string t;
    t.reserve(piece.size() + replacement_.size());
    for (char c : piece) {
      if (c == ' ')
        t += replacement_;
      else
        t += c;
    }
    const bool prepend = scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && at_start);
    if (prepend && t.compare(0, replacement_.size(), replacement_) != 0) t.insert(0, replacement_);
    if (!split_ || replacement_.empty()) return sink(t, at_start);
    std::size_t start = 0;
    for (std::size_t at = t.find(replacement_, 1); at != std::string::npos; at = t.find(replacement_, at + 1)) {
      if (at > start) TOK_TRY(sink(std::string_view(t).substr(start, at - start), at_start && start == 0));
      start = at;
    }
    if (t.size() > start) TOK_TRY(sink(std::string_view(t).substr(start), at_start && start == 0));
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
  Result<void> split(std::string_view piece, bool at_start, const PieceSink& sink) const override {
    return run(0, piece, at_start, sink);
  }
  std::string name() const override {
    std::string n = "Sequence[";
    for (std::size_t i = 0; i < steps_.size(); ++i) n += (i ? ", " : "") + steps_[i]->name();
    return n + "]";
  }

 private:
  Result<void> run(std::size_t i, std::string_view piece, bool at_start, const PieceSink& sink) const {
    if (i == steps_.size()) return sink(piece, at_start);
    auto next = [&](std::string_view p, bool s) { return run(i + 1, p, s, sink); };
    return steps_[i]->split(piece, at_start, PieceSink(next));
  }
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
