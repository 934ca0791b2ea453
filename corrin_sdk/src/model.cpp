#include "corrin_sdk/model.h"

#include "corrin.h"

namespace corrin_sdk {

using namespace corrin_core;

Result<CorrinConfig> Model::config_with_model(const std::optional<std::string>& model_id) const {
  auto c = registry_->config(model_id);
  if (!c) return tl::unexpected(Error{Error::Inference{corrin_core::Error::msg(c.error())}});
  return std::move(*c);
}

Result<rt::Receiver<Response>> Model::send(RequestBuilder b, bool streaming,
                                           const std::optional<std::string>& model_id) const {
  auto [tx, rx] = rt::channel<Response>(1);
  // Text models take no media, so there are no media prefixes to write.
  (void)config_with_model(model_id);

  auto req = std::make_unique<NormalRequest>();
  RequestMessage::Chat chat;
  chat.messages = std::move(b.messages);
  chat.enable_thinking = b.enable_thinking;
  req->messages = RequestMessage{std::move(chat)};
  req->sampling_params = std::move(b.sampling_params);
  req->response = std::move(tx);
  req->is_streaming = streaming;
  req->id = 0;
  req->constraint = std::exchange(b.constraint, Constraint{});
  if (!b.tools.empty()) {
    req->tools = std::move(b.tools);
    req->tool_choice = std::move(b.tool_choice);
  }
  if (!b.logits_processors.empty()) req->logits_processors = std::move(b.logits_processors);
  req->web_search_options = std::move(b.web_search_options);
  req->shell_options = std::move(b.shell_options);
  req->input_files = std::move(b.input_files);
  req->files = std::move(b.files);
  req->agent_approval_handler = b.approval_handler;
  req->max_tool_rounds = b.max_tool_rounds;
  req->truncate_sequence = b.truncate_sequence;
  req->tool_dispatch_url = b.tool_dispatch_url;
  req->session_id = b.session_id;
  req->enable_code_execution = b.enable_code_execution;
  req->enable_shell = b.enable_shell;
  req->agentic_flag_b = b.agentic_flag_b;
  req->model_id = model_id;

  auto sender = registry_->get_sender(model_id);
  if (!sender) return tl::unexpected(Error{Error::Registry{sender.error()}});
  if (!sender->send(Request{std::move(req)})) return tl::unexpected(Error::channel_closed());
  return std::move(rx);
}

Result<Stream> Model::stream_chat_request_with_model(
    RequestBuilder request, const std::optional<std::string>& model_id) const {
  auto rx = TRY(send(std::move(request), true, model_id));
  return Stream(registry_, std::move(rx));
}

Result<ChatCompletionResponse> Model::send_chat_request_with_model(
    RequestBuilder request, const std::optional<std::string>& model_id) const {
  auto rx = TRY(send(std::move(request), false, model_id));
  for (;;) {
    auto resp = rx.recv();
    if (!resp) return tl::unexpected(Error{Error::Channel{"channel closed unexpectedly"}});
    auto r = std::move(*resp).as_result();
    if (!r) return tl::unexpected(Error::from_response_err(std::move(r.error())));
    auto& ok = r->value;
    if (auto* done = std::get_if<response::Done>(&ok)) return std::move(done->response);
    if (std::holds_alternative<response::AgenticToolCall>(ok) ||
        std::holds_alternative<response::BlockDenoisingProgress>(ok) ||
        std::holds_alternative<response::FileProduced>(ok))
      continue;
    return tl::unexpected(Error{Error::UnexpectedResponse{"Done"}});
  }
}

}  // namespace corrin_sdk
