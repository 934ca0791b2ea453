// A chat model whose streamed answers the test feeds response by response,
// and which tells the test when the engine has let go of an answer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/channel.h"
#include "zorel/inference/engine.h"

namespace zorel_test {

using zorel::ModelResponse;

inline ModelResponse text_chunk(std::string text,
                                std::optional<std::string> finish = std::nullopt) {
  return {ModelResponse::Chunk{{{std::move(text), std::move(finish)}}}};
}
inline ModelResponse finish_chunk(std::string finish) {
  return {ModelResponse::Chunk{{{std::nullopt, std::move(finish)}}}};
}

class FedModel : public zorel::ChatModel {
 public:
  // The next answer's responses come from the returned sender; the answer
  // ends when the sender is dropped (or with a Done response).
  rt::Sender<ModelResponse> feed() {
    auto [tx, rx] = rt::channel<ModelResponse>(1024);
    std::lock_guard lock(mu_);
    pending_ = std::move(rx);
    return std::move(tx);
  }
  // The next request cannot be sent; this is the SDK error's text.
  void fail_next_send(std::string text) {
    std::lock_guard lock(mu_);
    send_failure_ = std::move(text);
  }
  // Waits until the engine has dropped the answer's response stream (or has
  // failed to send the request): the reply thread has done its work.
  void wait_released() { (void)released_rx_.recv(); }

  std::vector<zorel::ChatRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  tl::expected<zorel::FinalAnswer, std::string> send_chat_request(
      const zorel::ChatRequest&) override {
    return tl::unexpected(std::string("this model only streams"));
  }

  tl::expected<std::unique_ptr<zorel::ChatResponseStream>, std::string> stream_chat_request(
      const zorel::ChatRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (send_failure_) {
      std::string text = std::move(*send_failure_);
      send_failure_.reset();
      (void)released_tx_.send(1);
      return tl::unexpected(std::move(text));
    }
    return std::make_unique<Stream>(std::move(pending_), released_tx_);
  }

 private:
  class Stream : public zorel::ChatResponseStream {
   public:
    Stream(rt::Receiver<ModelResponse> rx, rt::Sender<int> released)
        : rx_(std::move(rx)), released_(std::move(released)) {}
    ~Stream() override {
      rx_ = {};  // the model stops reading before the test hears of it
      (void)released_.send(1);
    }
    std::optional<ModelResponse> next() override { return rx_.recv(); }

   private:
    rt::Receiver<ModelResponse> rx_;
    rt::Sender<int> released_;
  };

  std::mutex mu_;
  rt::Receiver<ModelResponse> pending_;
  std::optional<std::string> send_failure_;
  std::vector<zorel::ChatRequest> requests_;
  std::pair<rt::Sender<int>, rt::Receiver<int>> released_ = rt::channel<int>(64);
  rt::Sender<int>& released_tx_ = released_.first;
  rt::Receiver<int>& released_rx_ = released_.second;
};

}  // namespace zorel_test
