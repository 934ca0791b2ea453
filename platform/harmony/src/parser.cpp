#include "harmony/parser.h"

#include "utf8.h"

namespace harmony {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reads header text: words separated by white space or special-token text.
class HeaderReader {
 public:
  explicit HeaderReader(std::string_view s) : s_(s) {}
  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }
  bool done() const { return pos_ >= s_.size(); }
  bool take(std::string_view prefix) {
    if (s_.substr(pos_).starts_with(prefix)) {
      pos_ += prefix.size();
      return true;
    }
    return false;
  }
  bool at_special() const { return s_.substr(pos_).starts_with("<|"); }
  std::string word() {
    const std::size_t from = pos_;
    while (pos_ < s_.size() && !is_space(s_[pos_]) && !at_special()) ++pos_;
    return std::string(s_.substr(from, pos_ - from));
  }
  std::string_view rest() const { return s_.substr(pos_); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

std::string describe(const Encoding& e, uint32_t token) {
  if (auto s = e.special_of(token)) return std::string(text_of(*s));
  return "token " + std::to_string(token);
}

}  // namespace

Result<StreamableParser> StreamableParser::create(Encoding encoding, std::optional<std::string> role) {
  if (role && role->empty()) return fail("harmony: the expected role is empty");
  StreamableParser p(std::move(encoding));
  if (role) {
    p.preset_role_ = std::move(role);
    p.state_ = State::Header;
  }
  return p;
}

Result<void> StreamableParser::finish_header() {
  Message m;
  HeaderReader r(header_);
  if (preset_role_) {
    m.author = *preset_role_;
  } else {
    m.author = r.word();
    if (m.author.empty()) return fail("harmony: a message header names no author");
  }
  while (true) {
    r.skip_space();
    if (r.done()) break;
    if (r.take(text_of(SpecialToken::Channel))) {
      m.channel = r.word();
      if (m.channel->empty()) return fail("harmony: a message header has an empty channel");
    } else if (r.take(text_of(SpecialToken::Constrain))) {
      m.content_type = r.word();
      if (m.content_type->empty()) return fail("harmony: a message header has an empty content type");
    } else if (r.take("to=")) {
      m.recipient = r.word();
      if (m.recipient->empty()) return fail("harmony: a message header has an empty recipient");
    } else if (r.at_special()) {
      return fail("harmony: unexpected text in a message header: " + std::string(r.rest()));
    } else {
      // A bare word after the channel names the content type (for example
      // "commentary json").
      std::string w = r.word();
      if (!m.content_type) m.content_type = std::move(w);
    }
  }
  current_ = std::move(m);
  return {};
}

void StreamableParser::finish_message() {
  Message m = std::move(*current_);
  m.content = utf8_lossy(content_, false);
  messages_.push_back(std::move(m));
  current_.reset();
  header_.clear();
  content_.clear();
  preset_role_.reset();
  state_ = State::ExpectStart;
}

Result<void> StreamableParser::process(uint32_t token) {
  auto bytes = encoding_.token_bytes(token);
  if (!bytes) return tl::unexpected(bytes.error());
  const std::optional<SpecialToken> special = encoding_.special_of(token);
  auto unexpected = [&](const char* where) {
    return fail("harmony: unexpected " + describe(encoding_, token) + " " + where);
  };
  switch (state_) {
    case State::Ended:
      return fail("harmony: " + describe(encoding_, token) + " after the end of the stream");
    case State::ExpectStart:
      if (special != SpecialToken::Start) return unexpected("where a message should start");
      state_ = State::Header;
      return {};
    case State::Header:
      if (!special || *special == SpecialToken::Channel || *special == SpecialToken::Constrain) {
        header_.append(*bytes);
        return {};
      }
      if (*special == SpecialToken::Message) {
        if (auto r = finish_header(); !r) return r;
        state_ = State::Content;
        return {};
      }
      return unexpected("in a message header");
    case State::Content:
      if (!special) {
        content_.append(*bytes);
        return {};
      }
      if (*special == SpecialToken::End || *special == SpecialToken::Return ||
          *special == SpecialToken::Call) {
        finish_message();
        return {};
      }
      return unexpected("in a message's text");
  }
  return {};
}

Result<void> StreamableParser::process_eos() {
  const State was = state_;
  if (was == State::Content) finish_message();
  const bool open_header = was == State::Header && (!header_.empty() || !preset_role_);
  state_ = State::Ended;
  if (open_header) return fail("harmony: the stream ended inside a message header");
  return {};
}

std::optional<std::string> StreamableParser::current_channel() const {
  return current_ ? current_->channel : std::nullopt;
}
std::optional<std::string> StreamableParser::current_recipient() const {
  return current_ ? current_->recipient : std::nullopt;
}
std::optional<std::string> StreamableParser::current_content_type() const {
  return current_ ? current_->content_type : std::nullopt;
}
std::optional<std::string> StreamableParser::current_role() const {
  if (current_) return current_->author;
  if (state_ == State::Header && preset_role_) return preset_role_;
  return std::nullopt;
}
std::string StreamableParser::current_content() const {
  return state_ == State::Content ? utf8_lossy(content_, true) : std::string();
}

}  // namespace harmony
