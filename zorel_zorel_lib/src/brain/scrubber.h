// The identity scrubber: lets a streamed answer through sentence by
// sentence and replaces every sentence in which the assistant names another
// model or vendor as its own identity or origin with SCRUB_LINE. The last two
// words of an unfinished sentence, and everything after a recent
// self-identification cue, are held back until the sentence can be judged.
// One per answer; owned by one task, so no locking.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorel_zorel_lib::brain {

extern const char* const SCRUB_LINE;

class Scrubber {
 public:
  // Takes the next piece; returns the text that may be shown now.
  std::string push(std::string_view piece);
  // Judges one complete sentence; returns what to show for it.
  std::string finish_sentence(std::string_view sentence);
  // Takes the held-back text (leaving none).
  std::string take_pending();
  // End of stream: judges the held-back text and returns what to show.
  std::string flush();
  // Everything released so far, after replacements: the answer once flushed.
  const std::string& kept() const { return kept_; }

 private:
  std::string kept_;
  std::string pending_;
  std::size_t sentence_start_ = 0;
  bool replaced_ = false;
};

}  // namespace zorel_zorel_lib::brain
