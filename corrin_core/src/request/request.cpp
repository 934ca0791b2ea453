#include "corrin_core/request.h"

namespace corrin_core {

std::atomic<bool> TERMINATE_ALL_NEXT_STEP{false};

tl::expected<ResponseOk, std::unique_ptr<ResponseErr>> Response::as_result() && {
  return std::visit(
      [](auto&& payload) -> tl::expected<ResponseOk, std::unique_ptr<ResponseErr>> {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, response::InternalError> ||
                      std::is_same_v<P, response::ValidationError> ||
                      std::is_same_v<P, response::ModelError> ||
                      std::is_same_v<P, response::CompletionModelError>) {
          return tl::unexpected(std::make_unique<ResponseErr>(ResponseErr{std::move(payload)}));
        } else {
          return ResponseOk{std::move(payload)};
        }
      },
      std::move(value));
}

}  // namespace corrin_core
