#include "decoders/decoder.h"

#include <cctype>
#include <cstdio>
#include <utility>

#include "support/byte_level.h"
#include "support/regex.h"
#include "support/try.h"
#include "support/utf8.h"

namespace tokenizers {

namespace {

std::string join(std::vector<std::string>& tokens) {
  std::size_t n = 0;
  for (const auto& t : tokens) n += t.size();
  std::string out;
  out.reserve(n);
  for (const auto& t : tokens) out += t;
  return out;
}

class ByteLevel final : public Decoder {
 public:
  void decode(std::vector<std::string>& tokens) const override {
    std::string out;
    for (const auto& t : tokens) {
      for (std::size_t i = 0; i < t.size();) {
        std::size_t len = utf8::sequence_length(t, i);
        if (len == 0) {  // not text: keep the byte as it is
          out += t[i++];
          continue;
        }
        std::size_t l2 = 0;
        const int b = byte_level::byte_of(utf8::decode(t, i, &l2));
        // Characters outside the alphabet (added tokens' text) pass through.
        if (b >= 0)
          out += static_cast<char>(b);
        else
          out.append(t, i, len);
        i += len;
      }
    }
    tokens.assign(1, std::move(out));
  }
  std::string name() const override { return "ByteLevel"; }
};

int byte_token(const std::string& t) {
  unsigned v = 0;
  if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' && std::isxdigit(static_cast<unsigned char>(t[3])) &&
      std::isxdigit(static_cast<unsigned char>(t[4])) && std::sscanf(t.c_str() + 3, "%2X", &v) == 1)
    return static_cast<int>(v);
  return -1;
}

class ByteFallback final : public Decoder {
 public:
  void decode(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    bool in_bytes = false;
    for (auto& t : tokens) {
      const int b = byte_token(t);
      if (b < 0) {
        out.push_back(std::move(t));
        in_bytes = false;
      } else {
        if (!in_bytes) out.emplace_back();
        out.back() += static_cast<char>(b);
        in_bytes = true;
      }
    }
    tokens = std::move(out);
  }
  std::string name() const override { return "ByteFallback"; }
};

class Fuse final : public Decoder {
 public:
  void decode(std::vector<std::string>& tokens) const override {
    std::string all = join(tokens);
    tokens.assign(1, std::move(all));
  }
  std::string name() const override { return "Fuse"; }
};

class Strip final : public Decoder {
 public:
  Strip(std::string content, std::size_t start, std::size_t stop)
      : content_(std::move(content)), start_(start), stop_(stop) {}
  void decode(std::vector<std::string>& tokens) const override {
    if (content_.empty()) return;
    for (auto& t : tokens) {
      std::size_t b = 0, e = t.size();
      for (std::size_t k = 0; k < start_ && t.compare(b, content_.size(), content_) == 0 && b + content_.size() <= e; ++k)
        b += content_.size();
      for (std::size_t k = 0; k < stop_ && e >= b + content_.size() &&
                              t.compare(e - content_.size(), content_.size(), content_) == 0;
           ++k)
        e -= content_.size();
      t = t.substr(b, e - b);
    }
  }
  std::string name() const override { return "Strip"; }

 private:
  std::string content_;
  std::size_t start_, stop_;
};

class Replace final : public Decoder {
 public:
  Replace(Regex re, std::string content, bool literal, std::string pattern)
      : re_(std::move(re)), content_(std::move(content)), literal_(literal), pattern_(std::move(pattern)) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) {
      std::string out;
      std::size_t pos = 0;
      if (literal_) {
        // Literal replacement works on raw bytes, which need not be valid UTF-8 here.
        for (std::size_t at; (at = t.find(pattern_, pos)) != std::string::npos; pos = at + pattern_.size()) {
          out.append(t, pos, at - pos);
          out += content_;
        }
      } else if (!utf8::first_invalid(t)) {
        std::size_t b = 0, e = 0;
        while (pos < t.size()) {
          auto found = re_.find(t, pos, &b, &e);
          if (!found || !*found) break;
          out.append(t, pos, b - pos);
          out += content_;
          pos = e;
        }
      }
      if (pos == 0) continue;
      out.append(t, pos);
      t = std::move(out);
    }
  }
  std::string name() const override { return "Replace"; }

 private:
  Regex re_;
  std::string content_;
  bool literal_;
  std::string pattern_;
};

class Metaspace final : public Decoder {
 public:
  Metaspace(std::string replacement, PrependScheme scheme) : replacement_(std::move(replacement)), scheme_(scheme) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      std::string& t = tokens[k];
      std::string out;
      std::size_t pos = 0;
      if (!replacement_.empty()) {
        for (std::size_t at; (at = t.find(replacement_, pos)) != std::string::npos; pos = at + replacement_.size()) {
          out.append(t, pos, at - pos);
          out += ' ';
        }
      }
      out.append(t, pos);
      if (k == 0 && scheme_ != PrependScheme::Never && !out.empty() && out[0] == ' ') out.erase(0, 1);
      t = std::move(out);
    }
  }
  std::string name() const override { return "Metaspace"; }

 private:
  std::string replacement_;
  PrependScheme scheme_;
};

class Sequence final : public Decoder {
 public:
  explicit Sequence(std::vector<DecoderPtr> steps) : steps_(std::move(steps)) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (const auto& s : steps_) s->decode(tokens);
  }
  std::string name() const override {
    std::string n = "Sequence[";
    for (std::size_t i = 0; i < steps_.size(); ++i) n += (i ? ", " : "") + steps_[i]->name();
    return n + "]";
  }

 private:
  std::vector<DecoderPtr> steps_;
};

}  // namespace

namespace decoders {
DecoderPtr byte_level() { return std::make_shared<ByteLevel>(); }
DecoderPtr byte_fallback() { return std::make_shared<ByteFallback>(); }
DecoderPtr fuse() { return std::make_shared<Fuse>(); }
DecoderPtr strip(std::string content, std::size_t start, std::size_t stop) {
  return std::make_shared<Strip>(std::move(content), start, stop);
}
Result<DecoderPtr> replace(std::string pattern, std::string content, bool is_regex) {
  if (!is_regex && pattern.empty()) return fail("Replace: the pattern is empty");
  Regex re = TOK_TRY(is_regex ? Regex::compile(pattern) : Regex::literal(pattern));
  return std::make_shared<Replace>(std::move(re), std::move(content), !is_regex, std::move(pattern));
}
DecoderPtr metaspace(std::string replacement, PrependScheme scheme, bool) {
  return std::make_shared<Metaspace>(std::move(replacement), scheme);
}
DecoderPtr sequence(std::vector<DecoderPtr> steps) { return std::make_shared<Sequence>(std::move(steps)); }
}  // namespace decoders

}  // namespace tokenizers
