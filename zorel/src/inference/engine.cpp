#include "zorel/inference/engine.h"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "hf_cache.h"
#include "inference/model_build.h"
#include "log.h"
#include "pulse/client.h"
#include "pulse/events.h"
#include "rt/thread.h"

namespace zorel {

namespace {

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = log_target("zorel::inference::engine");
  return *logger;
}

// Holds the engine's model lock for a scope.
class Held {
 public:
  explicit Held(FifoMutex& m) : m_(m) { m_.lock(); }
  ~Held() { m_.unlock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  FifoMutex& m_;
};

// Without the white space (ASCII) at either end.
std::string trimmed(std::string_view t) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  return std::string(t);
}

uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

[[noreturn]] void on_terminate() {
  zorel::log_target("zorel")->error("{}", panic_log_text("<unknown>", std::current_exception()));
  zorel::log_target("zorel")->flush();
  std::abort();
}

}  // namespace

void FifoMutex::lock() {
  std::unique_lock lock(m_);
  const uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

void FifoMutex::unlock() {
  {
    std::lock_guard lock(m_);
    ++serving_;
  }
  cv_.notify_all();
}

ChatRequest build_request(const std::optional<std::string>& system_prompt,
                          const std::vector<ChatMessage>& messages, const SamplingConfig& sampling) {
  ChatRequest r;
  if (system_prompt) r.messages.push_back(ChatMessage::system(*system_prompt));
  r.messages.insert(r.messages.end(), messages.begin(), messages.end());
  r.temperature = sampling.temperature;
  r.top_p = sampling.top_p;
  r.top_k = sampling.top_k.value_or(1);
  r.min_p = sampling.min_p;
  r.max_tokens = sampling.max_tokens;
  r.frequency_penalty = sampling.frequency_penalty;
  r.presence_penalty = sampling.presence_penalty;
  return r;
}

std::string panic_log_text(std::string_view location, std::exception_ptr payload) {
  std::string text = "<non-string panic payload>";
  if (payload) {
    try {
      std::rethrow_exception(payload);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (const std::string& s) {
      text = s;
    } catch (const char* s) {
      text = s != nullptr ? s : text;
    } catch (...) {
    }
  }
  return "Zorel panic at " + std::string(location) + ": " + text;
}

void install_panic_hook_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::set_terminate(on_terminate); });
}

std::shared_ptr<ChatEngine> ChatEngine::with_app_id(std::optional<std::string> app_id) {
  install_panic_hook_once();
  return std::shared_ptr<ChatEngine>(new ChatEngine(std::move(app_id)));
}

ChatEngine::ChatEngine(std::optional<std::string> app_id)
    : app_id_(std::move(app_id)), pulse_(std::make_unique<pulse::PulseCell>()) {}

ChatEngine::~ChatEngine() = default;

EngineInfo ChatEngine::info() {
  Held held(loaded_mutex_);
  if (!loaded_) return EngineInfo{};
  return {EngineStatus::Ready, loaded_->config.display_name, loaded_->config.approx_memory,
          loaded_->history.size()};
}

std::vector<ChatMessage> ChatEngine::history() {
  Held held(loaded_mutex_);
  return loaded_ ? loaded_->history : std::vector<ChatMessage>{};
}

void ChatEngine::push_history(ChatMessage message) {
  Held held(loaded_mutex_);
  if (loaded_) loaded_->history.push_back(std::move(message));
}

uint64_t ChatEngine::clear_history() {
  Held held(loaded_mutex_);
  if (!loaded_) return 0;
  const uint64_t n = loaded_->history.size();
  loaded_->history.clear();
  log().info("ChatEngine: cleared {} history turns.", n);
  return n;
}

void ChatEngine::set_system_prompt(std::string prompt) {
  Held held(loaded_mutex_);
  if (loaded_) loaded_->system_prompt = std::move(prompt);
}

std::optional<std::string> ChatEngine::unload_model() {
  std::optional<LoadedModel> taken;
  {
    Held held(loaded_mutex_);
    taken.swap(loaded_);
  }
  if (!taken) {
    log().debug("ChatEngine: unload_model called but no model was loaded.");
    return std::nullopt;
  }
  log().info("ChatEngine: unloading model {}", taken->config.display_name);
  return taken->config.display_name;
}

void ChatEngine::set_loaded(LoadedModel model) {
  std::optional<LoadedModel> previous;
  Held held(loaded_mutex_);
  previous.swap(loaded_);
  loaded_ = std::move(model);
}

InferenceResult<GeneratedAnswer> ChatEngine::generate(const std::vector<ChatMessage>& messages,
                                                      const std::optional<SamplingConfig>& sampling) {
  Held held(loaded_mutex_);
  if (!loaded_) return tl::unexpected(InferenceError{InferenceError::NoModelLoaded{}});
  const auto start = std::chrono::steady_clock::now();
  const ChatRequest request =
      build_request(loaded_->system_prompt, messages, sampling.value_or(loaded_->sampling));
  auto answer = loaded_->model->send_chat_request(request);
  if (!answer) return tl::unexpected(InferenceError{InferenceError::InferenceFailed{answer.error()}});
  // An answer without any choice says nothing: a failure, not an empty text.
  if (answer->choices.empty())
    return tl::unexpected(InferenceError{InferenceError::InferenceFailed{"the model returned no choice"}});
  GeneratedAnswer out;
  const auto& first = answer->choices.front();
  if (first) {
    out.text = trimmed(*first);
  } else {
    out.text = "(empty response)";
  }
  out.elapsed = format_duration(std::chrono::steady_clock::now() - start);
  return out;
}

InferenceResult<std::chrono::nanoseconds> ChatEngine::load_gguf_model(
    GgufModelConfig config, std::optional<SamplingConfig> sampling,
    std::optional<std::string> system_prompt) {
  log().info("ChatEngine: loading GGUF model {} (files: {})", config.model_id,
             files_list_text(config.files));
  clean_stale_lock_files(config.model_id);
  repair_hf_cache_symlinks(config.model_id);
  ensure_snapshot_entries(config.model_id, config.files);

  const auto start = std::chrono::steady_clock::now();
  auto model = build_model(config);
  if (!model)
    return tl::unexpected(InferenceError{InferenceError::BuildFailed{
        fmt::format("Failed to build {} model: {}", config.display_name, model.error())}});
  const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - start;

  SamplingConfig chosen = sampling ? *sampling : default_sampling(config.model_id);
  const auto some = [](const auto& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
  };
  log().info("ChatEngine: model {} loaded in {} (sampling: temp={}, max_tokens={})",
             config.display_name, format_duration(took), some(chosen.temperature),
             some(chosen.max_tokens));
  const std::string model_id = config.model_id;
  const std::string display_name = config.display_name;

  std::optional<LoadedModel> previous;
  {
    Held held(loaded_mutex_);
    previous = std::exchange(loaded_, LoadedModel{chosen, {}, std::move(config),
                                                  std::move(system_prompt), std::move(*model)});
  }
  // The earlier model stops here, outside the lock (a reply still running
  // keeps it alive until it ends).
  previous.reset();

  if (const pulse::PulseClient* client = pulse())
    client->record_model_loaded(
        model_id, display_name,
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  return took;
}

InferenceResult<rt::Receiver<StreamChunk>> ChatEngine::stream_message(std::string message) {
  ChatRequest request;
  std::string model_id;
  std::shared_ptr<ChatModel> model;
  {
    Held held(loaded_mutex_);
    if (!loaded_) return tl::unexpected(InferenceError{InferenceError::NoModelLoaded{}});
    std::vector<ChatMessage> messages = loaded_->history;
    messages.push_back(ChatMessage::user(message));
    request = build_request(loaded_->system_prompt, messages, loaded_->sampling);
    model_id = loaded_->config.model_id;
    model = loaded_->model;
  }
  auto [tx, rx] = rt::channel<StreamChunk>(kStreamCapacity);
  std::optional<pulse::PulseClient> telemetry;
  if (const pulse::PulseClient* client = pulse()) telemetry = *client;
  // The answer waits on the model for seconds: it gets a thread of its own
  // rather than a worker of a shared pool. It keeps the engine and the model
  // alive until it ends.
  try {
    std::thread([engine = shared_from_this(), request = std::move(request),
                 message = std::move(message), model_id = std::move(model_id),
                 telemetry = std::move(telemetry), model = std::move(model),
                 tx = std::move(tx)]() mutable {
      rt::set_current_thread_name("zorel-reply");
      engine->run_stream(std::move(request), std::move(message), model_id, telemetry,
                         std::move(model), std::move(tx));
    }).detach();
  } catch (const std::system_error& e) {
    // The system refused a thread: no answer, and the caller hears why.
    return tl::unexpected(InferenceError{InferenceError::InferenceFailed{
        std::string("cannot start the reply: ") + e.what()}});
  }
  return std::move(rx);
}

void ChatEngine::run_stream(ChatRequest request, std::string message, const std::string& model_id,
                            const std::optional<pulse::PulseClient>& telemetry,
                            std::shared_ptr<ChatModel> model, rt::Sender<StreamChunk> tx) {
  const auto start = std::chrono::steady_clock::now();
  auto stream = model->stream_chat_request(request);
  if (!stream) {
    log().error("ChatEngine: stream_chat_request failed: {}", stream.error());
    if (telemetry)
      telemetry->record_inference(model_id, pulse::next_request_id(),
                                  whole_ms(std::chrono::steady_clock::now() - start), std::nullopt,
                                  "error");
    (void)tx.send(StreamChunk{"", "error: " + stream.error(), true});
    return;
  }

  std::string reply;
  std::optional<uint64_t> first_token_ms;
  std::optional<std::string> finish_reason;
  const char* status = "success";
  bool reading = true;
  while (reading) {
    std::optional<ModelResponse> response = (*stream)->next();
    if (!response) break;
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, ModelResponse::Chunk>) {
            if (r.choices.empty()) return;
            ModelResponse::ChunkChoice& choice = r.choices.front();
            if (choice.content) {
              if (!first_token_ms) first_token_ms = whole_ms(std::chrono::steady_clock::now() - start);
              reply += *choice.content;
              if (!tx.send(StreamChunk{std::move(*choice.content), std::nullopt, false})) {
                status = "cancelled";
                reading = false;
                return;
              }
            }
            if (choice.finish_reason) finish_reason = std::move(choice.finish_reason);
          } else if constexpr (std::is_same_v<R, ModelResponse::InternalError>) {
            log().error("ChatEngine stream internal error: {}", r.text);
            status = "error";
            reading = false;
          } else if constexpr (std::is_same_v<R, ModelResponse::ValidationError>) {
            log().error("ChatEngine stream validation error: {}", r.text);
            status = "error";
            reading = false;
          } else if constexpr (std::is_same_v<R, ModelResponse::ModelError>) {
            log().error("ChatEngine stream model error: {}", r.message);
            status = "error";
            reading = false;
          } else {
            reading = false;  // the final answer, or a kind a chat request does not expect
          }
        },
        response->value);
  }

  {
    Held held(loaded_mutex_);
    if (loaded_) {
      loaded_->history.push_back(ChatMessage::user(std::move(message)));
      loaded_->history.push_back(ChatMessage::assistant(trimmed(reply)));
    }
  }
  if (telemetry)
    telemetry->record_inference(model_id, pulse::next_request_id(),
                                whole_ms(std::chrono::steady_clock::now() - start), first_token_ms,
                                status);
  (void)tx.send(StreamChunk{"", std::move(finish_reason), true});
  // The response stream goes before the model handle: the model learns that
  // nobody reads the answer while it is still alive.
  stream->reset();
}

const pulse::PulseClient* ChatEngine::pulse() { return pulse_->get(app_id_, country_); }

}  // namespace zorel
