// Drives the readers of the cloud services' answers with arbitrary bytes: the
// first byte picks the reader (the chat-completions stream, cut into pieces
// of the size the second byte gives; one stream line; the console's records;
// delegate arguments); the rest is its input. A streamed answer must come out
// as valid UTF-8 whatever the bytes were. Used by the libFuzzer target and by
// the test that replays its seeds and regressions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <zorel_cloud_sdk/types.h>

#include "brain/cloud.h"
#include "brain/text.h"
#include "delegate/delegate.h"

namespace zorel_fuzz {

inline void check_utf8(std::string_view s, const char* what) {
  if (!zorel_zorel_lib::brain::text::valid_utf8(s)) {
    std::fprintf(stderr, "%s is not valid UTF-8\n", what);
    std::abort();
  }
}

inline void cloud_one(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  using namespace zorel_zorel_lib;
  switch (data[0] % 5) {
    case 0: {
      std::size_t step = data[1] % 32 + 1;
      std::string shown;
      brain::cloud::StreamReader reader([&](const std::string& d) {
        check_utf8(d, "a delta");
        shown += d;
      });
      for (std::size_t i = 0; i < text.size(); i += step)
        if (!reader.push(text.substr(i, step))) break;
      auto out = reader.finish();
      check_utf8(out.answer, "the answer");
      break;
    }
    case 1: {
      auto d = brain::cloud::sse_delta(text);
      brain::cloud::StreamedCalls calls;
      calls.push(d.pieces);
      (void)calls.delegate_task();
      break;
    }
    case 2:
      (void)zorel_cloud_sdk::decode<std::vector<zorel_cloud_sdk::Org>>(text);
      (void)zorel_cloud_sdk::decode<std::vector<zorel_cloud_sdk::AppSummary>>(text);
      break;
    case 3:
      (void)zorel_cloud_sdk::decode<zorel_cloud_sdk::AppView>(text);
      (void)zorel_cloud_sdk::decode<zorel_cloud_sdk::CreatedApp>(text);
      break;
    case 4: (void)delegate::parse_task(text); break;
  }
}

}  // namespace zorel_fuzz
