#include "inference/token.h"

#include <spdlog/spdlog.h>

#include "log.h"

namespace zorel {

corrin_core::pipeline::TokenSource hf_token_source() {
  static const std::shared_ptr<spdlog::logger> logger = log_target("zorel::inference::token");
  logger->debug(
      "No build-time HF_TOKEN found; falling back to cached token "
      "(~/.cache/huggingface/token).");
  return corrin_core::pipeline::TokenSource{corrin_core::pipeline::TokenSource::HubCacheToken{}};
}

}  // namespace zorel
