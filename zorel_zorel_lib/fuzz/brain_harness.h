// Drives the brain's readers of outside text with arbitrary bytes: the first
// byte picks the reader (conversation file, note file, model answer with note
// operations, telemetry line, sanitiser, streamed answer through the identity
// scrubber); the rest is its input. A note that reads back must survive
// being written and read again unchanged. Used by the libFuzzer target and by
// the test that replays its seeds and regressions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brain/extract.h"
#include "brain/memory.h"
#include "brain/scrubber.h"
#include "brain/sessions.h"
#include "brain/telemetry.h"
#include "sanitise/sanitise.h"

namespace zorel_fuzz {

inline void brain_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace zorel_zorel_lib;
  switch (data[0] % 6) {
    case 0: {
      auto f = brain::parse_session(text);
      if (f) (void)brain::title_for(f->messages);
      break;
    }
    case 1: {
      auto e = brain::parse_note(text);
      if (!e) break;
      auto again = brain::parse_note(brain::render_note(*e));
      if (!again || !(*again == *e)) {
        std::fprintf(stderr, "a note did not read back as written\n");
        std::abort();
      }
      break;
    }
    case 2: {
      auto ops = brain::parse_ops(text);
      if (ops.size() > brain::kMaxOps) std::abort();
      (void)brain::slug_for(text);
      break;
    }
    case 3: (void)brain::parse_sample(text); break;
    case 4: {
      auto r = sanitise(text);
      for (const auto& red : r.redactions)
        if (red.count == 0) std::abort();
      break;
    }
    default: {
      brain::Scrubber s;
      std::size_t at = 0;
      while (at <= text.size()) {
        auto cut = text.find('\x01', at);
        std::size_t end = cut == std::string_view::npos ? text.size() : cut;
        (void)s.push(text.substr(at, end - at));
        at = end + 1;
      }
      (void)s.flush();
      break;
    }
  }
}

}  // namespace zorel_fuzz
