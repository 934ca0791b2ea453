#include "speculative/target.h"

namespace corrin_core {

Result<std::optional<SpeculativeAttachment>> SpeculativeTargetMixin::attach_speculative(
    std::optional<MtpConfig> mtp) {
  if (!mtp) return std::optional<SpeculativeAttachment>{};
  return tl::unexpected(Error::msg("This model does not support speculative decoding."));
}

Result<std::optional<std::vector<SpeculativeProposal>>>
SpeculativeTargetMixin::speculative_propose(SpeculativeProposeBatchCtx) {
  return std::optional<std::vector<SpeculativeProposal>>{};
}

Result<std::optional<Tensor>> SpeculativeTargetMixin::speculative_target_hiddens(
    const std::vector<std::pair<std::size_t, std::size_t>>&) {
  return std::optional<Tensor>{};
}

Result<void> attach_speculative_to(SpeculativeTargetMixin& model, SpeculativeConfig config,
                                   bool has_paged_cache) {
  if (config.mtp && !has_paged_cache)
    return tl::unexpected(
        Error::msg("MTP speculative decoding currently requires PagedAttention for this pipeline."));
  auto attachment = TRY(model.attach_speculative(std::move(config.mtp)));
  if (attachment) model.log_speculative_attach(*attachment);
  return {};
}

}  // namespace corrin_core
