#include "corrin_sdk/error.h"

#include <fmt/format.h>

namespace corrin_sdk {

namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

std::string Error::to_string() const {
  return std::visit(
      Overload{
          [](const ModelLoad& e) { return fmt::format("model loading failed: {}", e.error.message()); },
          [](const Inference& e) { return fmt::format("inference error: {}", e.error.message()); },
          [](const RequestValidation& e) {
            return fmt::format("request validation error: {}", e.message);
          },
          [](const ModelError& e) { return fmt::format("model error: {}", e.message); },
          [](const Channel& e) { return fmt::format("channel error: {}", e.message); },
          [](const Registry& e) { return e.error.to_string(); },
          [](const Json& e) { return fmt::format("json error: {}", e.message); },
          [](const UnexpectedResponse& e) {
            return fmt::format("unexpected response type: expected {}", e.expected);
          },
      },
      value);
}

Error Error::from_response_err(std::unique_ptr<corrin_core::ResponseErr> e) {
  namespace r = corrin_core::response;
  return std::visit(
      Overload{
          [](r::InternalError& v) { return Error{Inference{std::move(v.error)}}; },
          [](r::ValidationError& v) { return Error{RequestValidation{v.error.message()}}; },
          [](r::ModelError& v) {
            return Error{ModelError{std::move(v.message),
                                    std::make_unique<corrin_core::ChatCompletionResponse>(
                                        std::move(v.partial))}};
          },
          [](r::CompletionModelError& v) {
            return Error{ModelError{std::move(v.message), nullptr}};
          },
      },
      e->value);
}

}  // namespace corrin_sdk
