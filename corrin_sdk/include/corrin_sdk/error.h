// The one error type of the engine's programming interface.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "corrin_core/corrin.h"
#include "corrin_core/request.h"

namespace corrin_sdk {

struct Error {
  struct ModelLoad { corrin_core::Error error; };
  struct Inference { corrin_core::Error error; };
  struct RequestValidation { std::string message; };
  struct ModelError {
    std::string message;
    // The partial answer; never displayed.
    std::unique_ptr<corrin_core::ChatCompletionResponse> partial;
  };
  struct Channel { std::string message; };
  struct Registry { corrin_core::CorrinError error; };
  struct Json { std::string message; };
  struct UnexpectedResponse { const char* expected; };
  std::variant<ModelLoad, Inference, RequestValidation, ModelError, Channel, Registry, Json,
               UnexpectedResponse>
      value;

  std::string to_string() const;

  // A failed send on the engine's request channel (the request is dropped).
  static Error channel_closed() { return Error{Channel{"channel closed"}}; }
  static Error from_response_err(std::unique_ptr<corrin_core::ResponseErr> e);
};

template <class T>
using Result = tl::expected<T, Error>;

}  // namespace corrin_sdk
