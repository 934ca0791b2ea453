#include "speculative/logging.h"

#include <spdlog/spdlog.h>

#include "utils/log_target.h"

namespace corrin_core {

void log_attach(const SpeculativeAttachment& attachment) {
  static const auto logger = utils::log_target("corrin_core::speculative::logging");
  logger->info("Speculative decoding enabled: MTP assistant `{}` with n_predict={}",
               attachment.model_id, attachment.n_predict);
}

}  // namespace corrin_core
