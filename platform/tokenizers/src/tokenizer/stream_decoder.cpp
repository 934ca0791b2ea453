#include <utility>

#include "support/try.h"
#include "support/utf8.h"
#include "tokenizers/tokenizer.h"

namespace tokenizers {

namespace {
// Ids that may wait for the rest of a character; more means the bytes will
// never make one (a run of tokens with no text), so they are let go as U+FFFD.
constexpr std::size_t kMaxPending = 16;

std::size_t common_prefix(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}
}  // namespace

StreamDecoder::StreamDecoder(const Tokenizer& tokenizer, bool skip_special)
    : tok_(&tokenizer), skip_special_(skip_special) {}

Result<std::string> StreamDecoder::step(uint32_t id) {
  if (!tok_->id_to_token(id)) return fail("unknown token id " + std::to_string(id));
  if (skip_special_ && tok_->is_special(id)) return std::string();
  std::vector<uint32_t> all = context_;
  all.insert(all.end(), pending_.begin(), pending_.end());
  all.push_back(id);
  const std::string bytes = TOK_TRY(tok_->decode_bytes(all, skip_special_));
  pending_.push_back(id);

  // The text this stream owes beyond what the context decodes to.
  const std::size_t skip = bytes.compare(0, context_len_, context_text_) == 0 ? context_len_
                                                                             : common_prefix(bytes, context_text_);
  const std::string_view fresh = std::string_view(bytes).substr(skip);
  std::size_t upto = utf8::complete_prefix(fresh);
  if (upto < fresh.size() && upto <= handed_ && pending_.size() > kMaxPending) upto = fresh.size();
  std::string out;
  if (upto > handed_) utf8::append_lossy(out, fresh.substr(handed_, upto - handed_));
  handed_ = std::max(handed_, upto);
  if (upto < fresh.size() && pending_.size() >= 2) {
    // When the unfinished tail is exactly what the last id adds after the
    // one before it, start again from those two, so that a long run of
    // broken bytes does not make every step decode the whole run.
    std::vector<uint32_t> pair(pending_.end() - 2, pending_.end());
    const std::vector<uint32_t> before(pair.begin(), pair.begin() + 1);
    auto pair_text = tok_->decode_bytes(pair, skip_special_);
    auto before_text = tok_->decode_bytes(before, skip_special_);
    if (pair_text && before_text && pair_text->size() >= before_text->size() &&
        pair_text->compare(0, before_text->size(), *before_text) == 0 &&
        std::string_view(*pair_text).substr(before_text->size()) == fresh.substr(upto)) {
      context_ = before;
      context_text_ = std::move(*before_text);
      context_len_ = context_text_.size();
      pending_.assign(1, id);
      handed_ = 0;
    }
  }
  if (upto == fresh.size()) {
    // Everything is out: the last id becomes the context that the next
    // ids are decoded after (decoders treat a sequence's first token apart).
    context_.assign(1, id);
    context_text_ = TOK_TRY(tok_->decode_bytes(context_, skip_special_));
    context_len_ = context_text_.size();
    pending_.clear();
    handed_ = 0;
  }
  return out;
}

std::string StreamDecoder::flush() {
  std::string out;
  if (pending_.empty()) return out;
  std::vector<uint32_t> all = context_;
  all.insert(all.end(), pending_.begin(), pending_.end());
  auto bytes = tok_->decode_bytes(all, skip_special_);
  if (bytes) {
    const std::size_t skip = bytes->compare(0, context_len_, context_text_) == 0 ? context_len_
                                                                                : common_prefix(*bytes, context_text_);
    const std::string_view fresh = std::string_view(*bytes).substr(skip);
    if (fresh.size() > handed_) utf8::append_lossy(out, fresh.substr(handed_));
  }
  context_.clear();
  context_text_.clear();
  context_len_ = 0;
  pending_.clear();
  handed_ = 0;
  return out;
}

}  // namespace tokenizers
