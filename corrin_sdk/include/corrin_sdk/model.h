// The model handle: one shared reference to the registry that runs the
// model's engine. Copies share the registry; the last one stops the engines.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corrin_core/corrin.h"
#include "corrin_sdk/error.h"
#include "corrin_sdk/messages.h"
#include "rt/channel.h"

namespace corrin_sdk {

class Model;

// The responses of one streaming request, in the order the engine sent them.
class Stream {
 public:
  Stream(std::shared_ptr<corrin_core::Corrin> registry, rt::Receiver<corrin_core::Response> rx)
      : registry_(std::move(registry)), rx_(std::move(rx)) {}
  // Waits for the next response; nothing once the engine has let go of the
  // request.
  std::optional<corrin_core::Response> next() { return rx_.recv(); }

 private:
  std::shared_ptr<corrin_core::Corrin> registry_;
  rt::Receiver<corrin_core::Response> rx_;
};

class Model {
 public:
  explicit Model(std::shared_ptr<corrin_core::Corrin> registry) : registry_(std::move(registry)) {}

  [[nodiscard]] Result<corrin_core::CorrinConfig> config_with_model(
      const std::optional<std::string>& model_id) const;

  [[nodiscard]] Result<Stream> stream_chat_request_with_model(
      RequestBuilder request, const std::optional<std::string>& model_id) const;
  [[nodiscard]] Result<Stream> stream_chat_request(RequestBuilder request) const {
    return stream_chat_request_with_model(std::move(request), std::nullopt);
  }
  [[nodiscard]] Result<corrin_core::ChatCompletionResponse> send_chat_request_with_model(
      RequestBuilder request, const std::optional<std::string>& model_id) const;
  [[nodiscard]] Result<corrin_core::ChatCompletionResponse> send_chat_request(
      RequestBuilder request) const {
    return send_chat_request_with_model(std::move(request), std::nullopt);
  }

  const std::shared_ptr<corrin_core::Corrin>& registry() const { return registry_; }

 private:
  // Sends the request; the receiving end of its response channel.
  Result<rt::Receiver<corrin_core::Response>> send(RequestBuilder request, bool streaming,
                                                   const std::optional<std::string>& model_id) const;

  std::shared_ptr<corrin_core::Corrin> registry_;
};

}  // namespace corrin_sdk
