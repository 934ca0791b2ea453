// Lines of a server-sent-events stream, from body pieces as they arrive.
// The body is read as UTF-8: a character split between two pieces is decoded
// once both parts are there, and invalid sequences become U+FFFD. Text after
// the last line feed is held until more arrives (and never handed out if the
// stream ends there). One reader per stream; not thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zorel_cloud_sdk {

class SseLines {
 public:
  // Calls `line` with each complete line (without its line feed) in order;
  // when `line` returns false, reading stops for good and the rest of the
  // piece and of the stream is dropped. Returns false once stopped.
  bool push(std::string_view bytes, const std::function<bool(std::string_view)>& line);
  bool stopped() const { return stopped_; }

 private:
  std::string partial_char_;  // the first bytes of a character split between pieces
  std::string buffer_;        // decoded text after the last line feed
  bool stopped_ = false;
};

// Appends `bytes` to `out` as valid UTF-8, each invalid sequence replaced by
// U+FFFD. With `hold` set, an incomplete character at the end is kept in
// `held` (and is decoded with the next piece) instead of being replaced.
void decode_utf8(std::string_view bytes, std::string& out, std::string* held);

}  // namespace zorel_cloud_sdk
