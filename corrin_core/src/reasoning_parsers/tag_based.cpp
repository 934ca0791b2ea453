#include "reasoning_parsers/tag_based.h"

#include "sequence/utf8.h"

namespace corrin_core {

namespace {

constexpr std::string_view kThought = "thought\n";

// Length of the shortest non-empty suffix of `text` that begins `tag`, or 0.
std::size_t partial_tag_suffix(std::string_view text, std::string_view tag) {
  const std::size_t max = std::min(text.size(), tag.size() == 0 ? 0 : tag.size() - 1);
  for (std::size_t len = 1; len <= max; ++len)
    if (tag.starts_with(text.substr(text.size() - len))) return len;
  return 0;
}

}  // namespace

TagReasoningContext TagReasoningContext::with_tags(std::string start_tag, std::string end_tag) {
  return TagReasoningContext(std::move(start_tag), std::move(end_tag));
}

TagReasoningContext TagReasoningContext::new_gemma_channel() {
  TagReasoningContext c("<|channel>", "<channel|>");
  c.strip_prefix_ = std::string(kThought);
  return c;
}

TagReasoningContext TagReasoningContext::new_gemma_thought() {
  TagReasoningContext c("<unused94>", "<unused95>");
  c.strip_prefix_ = std::string(kThought);
  return c;
}

TagReasoningContext TagReasoningContext::new_gemma_channel_with_implicit_thinking() {
  TagReasoningContext c = new_gemma_channel();
  c.implicit_prefix_ = std::string(kThought);
  c.awaiting_implicit_ = true;
  return c;
}

void TagReasoningContext::process_bytes(std::span<const uint8_t> bytes) {
  byte_buffer_.insert(byte_buffer_.end(), bytes.begin(), bytes.end());
  const std::size_t valid = valid_utf8_prefix(byte_buffer_);
  if (valid == 0) return;
  const std::string text(reinterpret_cast<const char*>(byte_buffer_.data()), valid);
  byte_buffer_.erase(byte_buffer_.begin(), byte_buffer_.begin() + static_cast<std::ptrdiff_t>(valid));
  process_text(text);
}

void TagReasoningContext::process_text(std::string_view text) {
  pending_ += text;
  for (;;) {
    if (!in_reasoning_) {
      if (awaiting_implicit_ && content_.empty() && implicit_prefix_) {
        const std::string& pre = *implicit_prefix_;
        if (pending_.starts_with(pre)) {
          pending_.erase(0, pre.size());
          in_reasoning_ = true;
          awaiting_implicit_ = false;
          continue;
        }
        if (std::string_view(pre).starts_with(pending_)) return;  // wait for more
        awaiting_implicit_ = false;
      }
      const std::size_t s = pending_.find(start_tag_);
      const std::size_t e = pending_.find(end_tag_);
      if (s != std::string::npos && (e == std::string::npos || e >= s)) {
        content_.append(pending_, 0, s);
        pending_.erase(0, s + start_tag_.size());
        in_reasoning_ = true;
        if (strip_prefix_) strip_pending_ = true;
        continue;
      }
      if (e != std::string::npos) {  // a stray end tag
        content_.append(pending_, 0, e);
        pending_.erase(0, e + end_tag_.size());
        continue;
      }
      const std::size_t h =
          std::max(partial_tag_suffix(pending_, start_tag_), partial_tag_suffix(pending_, end_tag_));
      if (h == pending_.size()) return;
      content_.append(pending_, 0, pending_.size() - h);
      pending_.erase(0, pending_.size() - h);
      return;
    }
    if (strip_pending_ && strip_prefix_) {
      const std::string& pre = *strip_prefix_;
      if (pending_.starts_with(pre)) {
        pending_.erase(0, pre.size());
      } else if (std::string_view(pre).starts_with(pending_)) {
        return;  // wait for more
      }
      strip_pending_ = false;
    }
    const std::size_t e = pending_.find(end_tag_);
    if (e != std::string::npos) {
      reasoning_.append(pending_, 0, e);
      pending_.erase(0, e + end_tag_.size());
      in_reasoning_ = false;
      continue;
    }
    const std::size_t h = partial_tag_suffix(pending_, end_tag_);
    if (h != 0 && h == pending_.size()) return;
    reasoning_.append(pending_, 0, pending_.size() - h);
    pending_.erase(0, pending_.size() - h);
    return;
  }
}

void TagReasoningContext::finalize() {
  if (!byte_buffer_.empty()) {
    pending_ += utf8_lossy(byte_buffer_);
    byte_buffer_.clear();
  }
  (in_reasoning_ ? reasoning_ : content_) += pending_;
  pending_.clear();
}

std::optional<std::string> TagReasoningContext::get_content_delta() {
  if (content_pos_ >= content_.size()) return std::nullopt;
  std::string out = content_.substr(content_pos_);
  content_pos_ = content_.size();
  return out;
}

std::optional<std::string> TagReasoningContext::get_reasoning_delta() {
  if (reasoning_pos_ >= reasoning_.size()) return std::nullopt;
  std::string out = reasoning_.substr(reasoning_pos_);
  reasoning_pos_ = reasoning_.size();
  return out;
}

std::optional<std::string> TagReasoningContext::content() const {
  if (content_.empty()) return std::nullopt;
  return content_;
}

std::optional<std::string> TagReasoningContext::reasoning_content() const {
  if (reasoning_.empty()) return std::nullopt;
  return reasoning_;
}

}  // namespace corrin_core
