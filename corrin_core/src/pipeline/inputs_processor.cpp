#include "pipeline/inputs_processor.h"

#include <algorithm>
#include <string>

namespace corrin_core::pipeline {

namespace {

// Row b of a list result; the step only asks for rows of the result's own
// inputs, so a missing row is an internal fault reported as an error.
Result<void> check_row(std::size_t b, std::size_t n, const char* what) {
  if (b < n) return {};
  return tl::unexpected(Error::msg("forward result row " + std::to_string(b) + " out of range for " +
                                   std::to_string(n) + " " + what));
}

}  // namespace

Result<ForwardInputsResult> ForwardInputsResult::index_bs(std::size_t b) const {
  return std::visit(
      [b](const auto& v) -> Result<ForwardInputsResult> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, RawLogits>) {
          return ForwardInputsResult(RawLogits{TRY(v.logits.get(b))});
        } else if constexpr (std::is_same_v<V, Embeddings>) {
          return ForwardInputsResult(Embeddings{TRY(v.embeddings.get(b))});
        } else if constexpr (std::is_same_v<V, CausalGeneration>) {
          return ForwardInputsResult(CausalGeneration{TRY(v.logits.get(b))});
        } else if constexpr (std::is_same_v<V, Image>) {
          TRY(check_row(b, v.images.size(), "images"));
          return ForwardInputsResult(Image{{v.images[b]}});
        } else if constexpr (std::is_same_v<V, Speech>) {
          TRY(check_row(b, std::min({v.pcms.size(), v.rates.size(), v.channels.size()}),
                        "speech outputs"));
          return ForwardInputsResult(Speech{{v.pcms[b]}, {v.rates[b]}, {v.channels[b]}});
        } else {
          TRY(check_row(b, v.tokens.size(), "token blocks"));
          return ForwardInputsResult(BlockGeneration{{v.tokens[b]}, v.denoise_time});
        }
      },
      value_);
}

Result<ForwardInputsResult> ForwardInputsResult::to_device(Device device) const {
  return std::visit(
      [device](const auto& v) -> Result<ForwardInputsResult> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, RawLogits>) {
          return ForwardInputsResult(RawLogits{TRY(v.logits.to_device(device))});
        } else if constexpr (std::is_same_v<V, Embeddings>) {
          return ForwardInputsResult(Embeddings{TRY(v.embeddings.to_device(device))});
        } else if constexpr (std::is_same_v<V, CausalGeneration>) {
          return ForwardInputsResult(CausalGeneration{TRY(v.logits.to_device(device))});
        } else {
          return ForwardInputsResult(v);
        }
      },
      value_);
}

}  // namespace corrin_core::pipeline
