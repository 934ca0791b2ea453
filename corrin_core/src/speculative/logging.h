// The one log line written when a speculative drafter is attached.
//
// Log target: "corrin_core::speculative::logging".
#pragma once

#include <cstddef>
#include <string>

namespace corrin_core {

// What a successful attach reports.
struct SpeculativeAttachment {
  std::string model_id;  // as configured, not the resolved folder
  std::size_t n_predict = 0;  // the draft length in force after loading
};

// Info: "Speculative decoding enabled: MTP assistant `{model_id}` with
// n_predict={n_predict}". Cannot fail.
void log_attach(const SpeculativeAttachment& attachment);

}  // namespace corrin_core
