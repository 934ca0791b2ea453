// The interface every target model offers to speculative decoding. Only a
// model family with a drafter overrides it; the defaults say "no drafter":
// attaching an assistant fails, nothing is proposed, and detaching (an
// absent MtpConfig) succeeds without an attachment.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "speculative/config.h"
#include "speculative/logging.h"
#include "speculative/proposer.h"

namespace corrin_core {

class SpeculativeTargetMixin {
 public:
  virtual ~SpeculativeTargetMixin() = default;

  // Present settings fail with "This model does not support speculative
  // decoding."; a failure leaves the model's drafter as it was.
  [[nodiscard]] virtual Result<std::optional<SpeculativeAttachment>> attach_speculative(
      std::optional<MtpConfig> mtp);
  virtual void log_speculative_attach(const SpeculativeAttachment& attachment) {
    log_attach(attachment);
  }
  virtual bool has_speculative_proposer() const { return false; }
  virtual std::optional<std::size_t> speculative_proposal_len() const { return std::nullopt; }
  // One proposal per active sequence, in order; nothing without a drafter.
  [[nodiscard]] virtual Result<std::optional<std::vector<SpeculativeProposal>>>
  speculative_propose(SpeculativeProposeBatchCtx ctx);
  // The target's last hidden states of the given (batch index, row) pairs.
  [[nodiscard]] virtual Result<std::optional<Tensor>> speculative_target_hiddens(
      const std::vector<std::pair<std::size_t, std::size_t>>& rows);
};

// The attach as the text and multimodal pipelines perform it: an assistant
// needs a paged-attention cache ("MTP speculative decoding currently
// requires PagedAttention for this pipeline."); the model's own failure is
// passed back unchanged, and an attachment is logged through the model.
[[nodiscard]] Result<void> attach_speculative_to(SpeculativeTargetMixin& model,
                                                 SpeculativeConfig config,
                                                 bool has_paged_cache);

}  // namespace corrin_core
