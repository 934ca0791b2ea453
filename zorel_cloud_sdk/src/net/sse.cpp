#include <zorel_cloud_sdk/sse.h>

namespace zorel_cloud_sdk {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The number of bytes of the character led by `b`, or 0 for a byte that
// cannot start one.
int sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether `b` may follow at position `i` (1-based) of a sequence led by
// `lead`: the second byte is narrowed so overlong forms, surrogates and
// values past U+10FFFF are rejected.
bool continues(unsigned char lead, int i, unsigned char b) {
  if (i == 1) {
    if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
    if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
    if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
    if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
  }
  return b >= 0x80 && b <= 0xBF;
}

}  // namespace

void decode_utf8(std::string_view bytes, std::string& out, std::string* held) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    int len = sequence_length(lead);
    if (len == 1) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    int good = 1;
    while (good < len && i + good < bytes.size() &&
           continues(lead, good, static_cast<unsigned char>(bytes[i + good])))
      ++good;
    if (good == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else if (i + good == bytes.size() && held) {
      held->assign(bytes.substr(i));  // the rest arrives with the next piece
      return;
    } else {
      out.append(kReplacement);  // one replacement per maximal bad subpart
      i += good;
    }
  }
}

bool SseLines::push(std::string_view bytes, const std::function<bool(std::string_view)>& line) {
  if (stopped_) return false;
  std::string joined;
  if (!partial_char_.empty()) {
    joined = partial_char_ + std::string(bytes);
    partial_char_.clear();
    bytes = joined;
  }
  std::size_t before = buffer_.size();
  decode_utf8(bytes, buffer_, &partial_char_);
  std::size_t start = 0;
  std::size_t search = before;
  for (;;) {
    std::size_t nl = buffer_.find('\n', search);
    if (nl == std::string::npos) break;
    if (!line(std::string_view(buffer_).substr(start, nl - start))) {
      stopped_ = true;
      buffer_.clear();
      partial_char_.clear();
      return false;
    }
    start = nl + 1;
    search = start;
  }
  buffer_.erase(0, start);
  return true;
}

}  // namespace zorel_cloud_sdk
