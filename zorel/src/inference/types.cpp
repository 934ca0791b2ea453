#include "zorel/inference/types.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "build_settings.h"

namespace zorel {

std::string_view to_string(ChatRole role) {
  switch (role) {
    case ChatRole::System: return "system";
    case ChatRole::User: return "user";
    case ChatRole::Assistant: return "assistant";
  }
  return "user";
}

std::optional<ChatRole> chat_role_from_string(std::string_view name) {
  if (name == "system") return ChatRole::System;
  if (name == "user") return ChatRole::User;
  if (name == "assistant") return ChatRole::Assistant;
  return std::nullopt;
}

nlohmann::ordered_json to_json(const ChatMessage& m) {
  nlohmann::ordered_json j;
  j["role"] = std::string(to_string(m.role));
  j["content"] = m.content;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<ChatMessage>& messages) {
  auto j = nlohmann::ordered_json::array();
  for (const auto& m : messages) j.push_back(to_json(m));
  return j;
}

std::string_view to_string(EngineStatus status) {
  switch (status) {
    case EngineStatus::Unloaded: return "unloaded";
    case EngineStatus::Loading: return "loading";
    case EngineStatus::Ready: return "ready";
    case EngineStatus::Generating: return "generating";
    case EngineStatus::Error: return "error";
  }
  return "error";
}

nlohmann::ordered_json to_json(const EngineInfo& info) {
  nlohmann::ordered_json j;
  j["status"] = std::string(to_string(info.status));
  j["model_name"] = info.model_name ? nlohmann::ordered_json(*info.model_name) : nullptr;
  j["approx_memory"] = info.approx_memory ? nlohmann::ordered_json(*info.approx_memory) : nullptr;
  j["history_length"] = info.history_length;
  return j;
}

std::string to_json_text(const EngineInfo& info) {
  return to_json(info).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string InferenceError::message() const {
  struct Text {
    std::string operator()(const NoModelLoaded&) const {
      return "No model loaded \u2014 call `load_model` first";
    }
    std::string operator()(const AlreadyLoaded& e) const { return "Model is already loaded: " + e.text; }
    std::string operator()(const BuildFailed& e) const { return "Failed to build model: " + e.text; }
    std::string operator()(const InferenceFailed& e) const { return "Inference failed: " + e.text; }
    std::string operator()(const Cancelled&) const { return "Model loading was cancelled"; }
    std::string operator()(const Other& e) const { return e.text; }
  };
  return std::visit(Text{}, kind_);
}

GgufModelConfig GgufModelConfig::qwen25_1_5b() {
  GgufModelConfig c;
  c.model_id = std::string(build_settings::model_publisher()) + "/Qwen2.5-1.5B-Instruct-GGUF";
  c.files = {"Qwen2.5-1.5B-Instruct-Q4_K_M.gguf"};
  c.display_name = "Qwen 2.5 1.5B";
  c.approx_memory = "~941 MB (GGUF Q4_K_M)";
  return c;
}

std::string format_duration(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const double s = static_cast<double>(secs.count()) + static_cast<double>((d - secs).count()) / 1e9;
  const double minutes = std::floor(s / 60.0);
  uint64_t m = 0;
  if (minutes >= 18446744073709551615.0) {
    m = std::numeric_limits<uint64_t>::max();
  } else if (minutes > 0) {
    m = static_cast<uint64_t>(minutes);
  }
  const double r = s - static_cast<double>(m) * 60.0;
  if (m == 0) return fmt::format("{:.1f}s", r);
  return fmt::format("{}m {:.1f}s", m, r);
}

}  // namespace zorel
