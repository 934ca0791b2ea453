#include "reasoning_parsers/harmony.h"

#include <memory>
#include <mutex>

#include "corrin_core/tools.h"

namespace corrin_core {

namespace {

struct SharedEncoding {
  std::mutex m;
  std::shared_ptr<const harmony::Encoding> encoding;
};

SharedEncoding& shared() {
  static SharedEncoding s;
  return s;
}

std::shared_ptr<const harmony::Encoding> current_encoding() {
  SharedEncoding& s = shared();
  std::lock_guard lock(s.m);
  return s.encoding;
}

bool is_tool_recipient(std::string_view r) {
  return r == "python" || r.starts_with("functions.") || r.starts_with("browser.");
}

std::optional<HarmonyChannel> channel_of(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  if (*name == "analysis") return HarmonyChannel::Analysis;
  if (*name == "commentary") return HarmonyChannel::Commentary;
  if (*name == "final") return HarmonyChannel::Final;
  return std::nullopt;
}

// Appends the part of `text` beyond `pos` to `buffer` and returns it.
std::optional<std::string> advance(const std::string& text, std::size_t& pos, std::string& buffer) {
  if (text.size() <= pos) return std::nullopt;
  std::string delta = text.substr(pos);
  buffer += delta;
  pos = text.size();
  return delta;
}

}  // namespace

Result<void> prewarm_harmony_encoding(const std::vector<std::string>& token_bytes) {
  SharedEncoding& s = shared();
  std::lock_guard lock(s.m);
  if (s.encoding) return {};
  auto e = harmony::Encoding::from_vocabulary("HarmonyGptOss", token_bytes);
  if (!e) return tl::unexpected(Error::msg(e.error().message()));
  s.encoding = std::make_shared<const harmony::Encoding>(std::move(*e));
  return {};
}

std::shared_ptr<const harmony::Encoding> harmony_encoding() { return current_encoding(); }

std::string extract_tool_name(std::string_view recipient) {
  if (recipient.size() > 9 && recipient.starts_with("functions.")) return std::string(recipient.substr(10));
  return std::string(recipient);
}

Result<HarmonyContext> HarmonyContext::create() {
  const auto encoding = current_encoding();
  if (!encoding)
    return tl::unexpected(
        Error::msg("Harmony encoding not initialized. Call prewarm_harmony_encoding() first."));
  // Copies of an encoding share its (immutable) tables.
  auto parser = harmony::StreamableParser::create(*encoding, "assistant");
  if (!parser) return tl::unexpected(Error::msg("Failed to create Harmony parser: " + parser.error().message()));
  return HarmonyContext(std::move(*parser));
}

void HarmonyContext::finish_call() {
  if (!current_recipient_) return;
  completed_calls_.push_back(HarmonyToolCall{"call_" + uuid_v4(), extract_tool_name(*current_recipient_),
                                             std::move(current_arguments_)});
  current_recipient_.reset();
  current_arguments_.clear();
}

HarmonyDeltas HarmonyContext::process_token(uint32_t token) {
  (void)parser_.process(token);  // a token that does not fit is skipped
  HarmonyDeltas out;
  if (auto ch = channel_of(parser_.current_channel())) {
    last_channel_ = ch;
    out.channel = ch;
  }
  const std::size_t message = parser_.messages().size();
  if (message != positions_message_) {
    positions_message_ = message;
    analysis_pos_ = commentary_pos_ = final_pos_ = 0;
  }
  const std::optional<std::string> recipient = parser_.current_recipient();
  const std::string text = parser_.current_content();

  if (recipient && is_tool_recipient(*recipient)) {
    if (current_recipient_ == recipient && call_message_ == message) {
      current_arguments_ = text;
    } else {
      finish_call();
      current_recipient_ = recipient;
      current_arguments_ = text;
      call_message_ = message;
      new_call_started_ = true;
    }
    return out;
  }
  switch (last_channel_.value_or(HarmonyChannel::Final)) {
    case HarmonyChannel::Analysis:
      out.analysis = advance(text, analysis_pos_, analysis_);
      if (out.analysis) reasoning_stream_ += *out.analysis;
      break;
    case HarmonyChannel::Commentary:
      out.commentary = advance(text, commentary_pos_, commentary_);
      if (out.commentary) reasoning_stream_ += *out.commentary;
      break;
    case HarmonyChannel::Final: out.final_text = advance(text, final_pos_, final_content_); break;
  }
  return out;
}

void HarmonyContext::process_eos() {
  (void)parser_.process_eos();
  finish_call();
}

std::vector<HarmonyToolCall> HarmonyContext::finalize_tool_calls() {
  finish_call();
  return std::exchange(completed_calls_, {});
}

std::optional<std::string> HarmonyContext::get_reasoning_delta() {
  // Handed out in arrival order: an analysis message after a commentary one
  // must not shift text that was already handed out.
  if (reasoning_stream_.size() <= reasoning_pos_) return std::nullopt;
  std::string delta = reasoning_stream_.substr(reasoning_pos_);
  reasoning_pos_ = reasoning_stream_.size();
  return delta;
}

bool HarmonyContext::take_new_call_started() { return std::exchange(new_call_started_, false); }

}  // namespace corrin_core
