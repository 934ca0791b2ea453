#include "syntax/lexer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "value/text.h"

namespace jinja::detail {

namespace {

Error syntax_error(std::string detail, int line) {
  Error e(Error::Kind::Syntax, std::move(detail));
  e.line = line;
  return e;
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  Lexer(std::string_view src, const LexOptions& o) : src_(src), opt_(o) {}

  Result<std::vector<Token>> run() {
    if (!opt_.keep_trailing_newline && !src_.empty() && src_.back() == '\n') {
      src_.remove_suffix(1);
      if (!src_.empty() && src_.back() == '\r') src_.remove_suffix(1);
    }
    bool strip_next = false;     // a "-" marker ended the previous tag
    bool trim_newline = false;   // trim_blocks after a block or comment tag
    bool line_starting = true;   // the text begins at the start of a line
    while (pos_ <= src_.size()) {
      const size_t tag = find_tag(pos_);
      std::string text(src_.substr(pos_, tag - pos_));
      const int text_line = line_;
      count_lines(pos_, tag);
      if (strip_next) {
        text = std::string(strip(text, {}, true, false));
        line_starting = false;
      } else if (trim_newline) {
        if (text.starts_with("\r\n")) text.erase(0, 2), line_starting = true;
        else if (text.starts_with("\n")) text.erase(0, 1), line_starting = true;
      }
      if (tag == src_.size()) {
        emit_text(std::move(text), text_line);
        break;
      }
      const char kind = src_[tag + 1];  // '{', '%' or '#'
      const char marker = tag + 2 < src_.size() ? src_[tag + 2] : '\0';
      if (marker == '-') {
        text = std::string(strip(text, {}, false, true));
      } else if (marker != '+' && opt_.lstrip_blocks && kind != '{') {
        const size_t nl = text.rfind('\n');
        const size_t start = nl == std::string::npos ? 0 : nl + 1;
        if (nl != std::string::npos || line_starting) {
          bool blank = true;
          for (size_t k = start; k < text.size(); ++k)
            if (!is_space(text[k])) blank = false;
          if (blank) text.resize(start);
        }
      }
      emit_text(std::move(text), text_line);
      pos_ = tag + 2 + ((marker == '-' || marker == '+') ? 1 : 0);
      bool right_strip = false;
      bool right_plus = false;
      if (kind == '#') {
        const size_t end = src_.find("#}", pos_);
        if (end == std::string_view::npos) return tl::unexpected(syntax_error("missing end of comment tag", line_));
        right_strip = end > pos_ && src_[end - 1] == '-';
        right_plus = end > pos_ && src_[end - 1] == '+';
        count_lines(pos_, end);
        pos_ = end + 2;
      } else {
        const bool block = kind == '%';
        if (block) {
          auto raw = try_raw();
          if (!raw) return tl::unexpected(raw.error());
          if (*raw) {
            right_strip = raw_right_strip_;
            strip_next = right_strip;
            trim_newline = !right_strip && opt_.trim_blocks;
            line_starting = false;
            continue;
          }
        }
        tokens_.push_back(Token{block ? Tok::BlockBegin : Tok::VarBegin, {}, 0, 0, line_});
        auto r = tag_tokens(block, right_strip, right_plus);
        if (!r) return tl::unexpected(r.error());
        if (!block) {
          strip_next = right_strip;
          trim_newline = false;
          line_starting = false;
          continue;
        }
      }
      strip_next = right_strip;
      trim_newline = !right_strip && !right_plus && opt_.trim_blocks;
      line_starting = false;
    }
    tokens_.push_back(Token{Tok::Eof, {}, 0, 0, line_});
    return std::move(tokens_);
  }

 private:
  size_t find_tag(size_t from) const {
    size_t p = from;
    while (true) {
      p = src_.find('{', p);
      if (p == std::string_view::npos || p + 1 >= src_.size()) return src_.size();
      const char c = src_[p + 1];
      if (c == '{' || c == '%' || c == '#') return p;
      ++p;
    }
  }

  void count_lines(size_t from, size_t to) {
    for (size_t i = from; i < to && i < src_.size(); ++i)
      if (src_[i] == '\n') ++line_;
  }

  void emit_text(std::string text, int line) {
    if (text.empty()) return;
    tokens_.push_back(Token{Tok::Text, std::move(text), 0, 0, line});
  }

  size_t skip_ws(size_t p) const {
    while (p < src_.size() && is_space(src_[p])) ++p;
    return p;
  }

  // Matches "name [-+]%}" at p; returns the end position or npos, and whether "-" was given.
  size_t match_simple_tag(size_t p, std::string_view name, bool& strip_right) const {
    p = skip_ws(p);
    if (src_.substr(p, name.size()) != name) return std::string_view::npos;
    p += name.size();
    if (p < src_.size() && (is_name_start(src_[p]) || is_digit(src_[p]))) return std::string_view::npos;
    p = skip_ws(p);
    strip_right = false;
    if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) {
      strip_right = src_[p] == '-';
      ++p;
    }
    if (src_.substr(p, 2) != "%}") return std::string_view::npos;
    return p + 2;
  }

  // A "{% raw %}" block at pos_: emits its content as text. False when the tag is another one.
  Result<bool> try_raw() {
    bool strip_after_open = false;
    const size_t open_end = match_simple_tag(pos_, "raw", strip_after_open);
    if (open_end == std::string_view::npos) return false;
    const int start_line = line_;
    size_t p = open_end;
    while (true) {
      const size_t t = src_.find("{%", p);
      if (t == std::string_view::npos) return tl::unexpected(syntax_error("missing endraw tag for raw block", start_line));
      size_t q = t + 2;
      bool strip_before = false;
      if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) {
        strip_before = src_[q] == '-';
        ++q;
      }
      bool strip_after = false;
      const size_t end = match_simple_tag(q, "endraw", strip_after);
      if (end == std::string_view::npos) {
        p = t + 2;
        continue;
      }
      std::string content(src_.substr(open_end, t - open_end));
      // Jinja keeps the newline after the opening tag even with trim_blocks.
      if (strip_after_open) content = std::string(strip(content, {}, true, false));
      if (strip_before) content = std::string(strip(content, {}, false, true));
      else if (opt_.lstrip_blocks) {
        const size_t nl = content.rfind('\n');
        if (nl != std::string::npos) {
          bool blank = true;
          for (size_t k = nl + 1; k < content.size(); ++k)
            if (!is_space(content[k])) blank = false;
          if (blank) content.resize(nl + 1);
        }
      }
      emit_text(std::move(content), line_);
      count_lines(pos_, end);
      pos_ = end;
      raw_right_strip_ = strip_after;
      return true;
    }
  }

  Result<void> tag_tokens(bool block, bool& right_strip, bool& right_plus) {
    int depth = 0;  // open brackets: an end delimiter inside them is an operator
    const int tag_line = line_;
    while (true) {
      while (pos_ < src_.size() && is_space(src_[pos_])) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= src_.size())
        return tl::unexpected(syntax_error(block ? "unexpected end of template: missing '%}'"
                                                 : "unexpected end of template: missing '}}'",
                                           tag_line));
      const std::string_view rest = src_.substr(pos_);
      const std::string_view close = block ? "%}" : "}}";
      if (depth == 0) {
        if ((rest[0] == '-' || (block && rest[0] == '+')) && rest.substr(1, 2) == close) {
          right_strip = rest[0] == '-';
          right_plus = rest[0] == '+';
          pos_ += 3;
          tokens_.push_back(Token{block ? Tok::BlockEnd : Tok::VarEnd, {}, 0, 0, line_});
          return {};
        }
        if (rest.substr(0, 2) == close) {
          pos_ += 2;
          tokens_.push_back(Token{block ? Tok::BlockEnd : Tok::VarEnd, {}, 0, 0, line_});
          return {};
        }
      }
      const char c = rest[0];
      if (is_name_start(c)) {
        size_t n = 1;
        while (n < rest.size() && (is_name_start(rest[n]) || is_digit(rest[n]))) ++n;
        tokens_.push_back(Token{Tok::Name, std::string(rest.substr(0, n)), 0, 0, line_});
        pos_ += n;
        continue;
      }
      if (is_digit(c)) {
        JINJA_TRY(number(rest));
        continue;
      }
      if (c == '\'' || c == '"') {
        JINJA_TRY(string_literal(rest));
        continue;
      }
      static constexpr std::string_view two[] = {"//", "**", "==", "!=", "<=", ">="};
      bool matched = false;
      for (auto op : two) {
        if (rest.substr(0, 2) == op) {
          tokens_.push_back(Token{Tok::Op, std::string(op), 0, 0, line_});
          pos_ += 2;
          matched = true;
          break;
        }
      }
      if (matched) continue;
      static constexpr std::string_view one = "+-*/%~<>=.,:|()[]{}";
      if (one.find(c) == std::string_view::npos)
        return tl::unexpected(syntax_error(std::string("unexpected character '") + c + "'", line_));
      if (c == '(' || c == '[' || c == '{') ++depth;
      if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
      tokens_.push_back(Token{Tok::Op, std::string(1, c), 0, 0, line_});
      ++pos_;
    }
  }

  Result<void> number(std::string_view rest) {
    // After a "." an integer is an index or attribute ("a.0"), never a float.
    const bool after_dot = !tokens_.empty() && tokens_.back().type == Tok::Op && tokens_.back().text == ".";
    size_t n = 0;
    std::string digits;
    auto take_digits = [&] {
      while (n < rest.size() && (is_digit(rest[n]) || (rest[n] == '_' && n + 1 < rest.size() && is_digit(rest[n + 1])))) {
        if (rest[n] != '_') digits += rest[n];
        ++n;
      }
    };
    take_digits();
    bool is_float = false;
    if (!after_dot && n + 1 < rest.size() && rest[n] == '.' && is_digit(rest[n + 1])) {
      is_float = true;
      digits += '.';
      ++n;
      take_digits();
    }
    if (!after_dot && n < rest.size() && (rest[n] == 'e' || rest[n] == 'E')) {
      size_t m = n + 1;
      if (m < rest.size() && (rest[m] == '+' || rest[m] == '-')) ++m;
      if (m < rest.size() && is_digit(rest[m])) {
        is_float = true;
        digits += 'e';
        digits += rest.substr(n + 1, m - n - 1);
        n = m;
        take_digits();
      }
    }
    Token t{is_float ? Tok::Float : Tok::Int, digits, 0, 0, line_};
    if (is_float) {
      t.float_value = std::strtod(digits.c_str(), nullptr);
    } else {
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), t.int_value);
      if (r.ec != std::errc()) return tl::unexpected(syntax_error("integer literal out of range: " + digits, line_));
    }
    tokens_.push_back(std::move(t));
    pos_ += n;
    return {};
  }

  Result<void> string_literal(std::string_view rest) {
    const char q = rest[0];
    std::string out;
    size_t n = 1;
    const int start_line = line_;
    while (true) {
      if (n >= rest.size()) return tl::unexpected(syntax_error("unterminated string literal", start_line));
      const char c = rest[n];
      if (c == q) {
        ++n;
        break;
      }
      if (c == '\n') ++line_;
      if (c != '\\' || n + 1 >= rest.size()) {
        out += c;
        ++n;
        continue;
      }
      const char e = rest[n + 1];
      n += 2;
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case '\n': ++line_; break;
        case 'x':
        case 'u':
        case 'U': {
          const size_t len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          bool ok = n + len <= rest.size();
          for (size_t k = 0; ok && k < len; ++k) {
            const int h = hex_value(rest[n + k]);
            if (h < 0) ok = false;
            else cp = cp * 16 + static_cast<uint32_t>(h);
          }
          if (!ok || cp > 0x10FFFF) return tl::unexpected(syntax_error("invalid escape in string literal", line_));
          n += len;
          append_utf8(out, cp);
          break;
        }
        default:
          out += '\\';
          out += e;
      }
    }
    tokens_.push_back(Token{Tok::String, std::move(out), 0, 0, start_line});
    pos_ += n;
    return {};
  }

  std::string_view src_;
  LexOptions opt_;
  size_t pos_ = 0;
  int line_ = 1;
  bool raw_right_strip_ = false;
  std::vector<Token> tokens_;
};

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view source, const LexOptions& options) {
  return Lexer(source, options).run();
}

}  // namespace jinja::detail
