#include "brain/cloud.h"

#include <nlohmann/json.hpp>
#include <zorel_cloud_sdk/sse.h>

#include "brain/scrubber.h"
#include "brain/text.h"
#include "delegate/delegate.h"

namespace zorel_zorel_lib::brain::cloud {

namespace {

using json = nlohmann::json;

const json* at(const json& j, const char* pointer) {
  json::json_pointer p(pointer);
  if (!j.contains(p)) return nullptr;
  return &j.at(p);
}

}  // namespace

SseDelta sse_delta(std::string_view line) {
  SseDelta out;
  line = text::trim(line);
  if (line.size() < 5 || line.substr(0, 5) != "data:") return out;
  std::string_view payload = text::trim(line.substr(5));
  if (payload == "[DONE]") {
    out.kind = SseDelta::Kind::Done;
    return out;
  }
  json j = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (j.is_discarded()) return out;
  try {
    if (const json* calls = at(j, "/choices/0/delta/tool_calls"); calls && calls->is_array() && !calls->empty()) {
      out.kind = SseDelta::Kind::ToolPieces;
      std::uint64_t position = 0;
      for (const auto& c : *calls) {
        ToolPiece piece;
        piece.index = position++;
        if (c.is_object()) {
          if (auto it = c.find("index"); it != c.end() && it->is_number_unsigned())
            piece.index = it->get<std::uint64_t>();
          if (const json* name = at(c, "/function/name"); name && name->is_string())
            piece.name = name->get<std::string>();
          if (const json* args = at(c, "/function/arguments"); args && args->is_string())
            piece.arguments = args->get<std::string>();
        }
        out.pieces.push_back(std::move(piece));
      }
      return out;
    }
    if (const json* content = at(j, "/choices/0/delta/content");
        content && content->is_string() && !content->get_ref<const std::string&>().empty()) {
      out.kind = SseDelta::Kind::Text;
      out.text = content->get<std::string>();
      return out;
    }
    if (const json* reason = at(j, "/choices/0/finish_reason"); reason && !reason->is_null())
      out.kind = SseDelta::Kind::Finished;
  } catch (const std::exception&) {
    // A pointer step through a value of the wrong kind: the line means nothing.
    out = SseDelta{};
  }
  return out;
}

void StreamedCalls::push(const std::vector<ToolPiece>& pieces) {
  for (const auto& p : pieces) {
    auto& call = calls_[p.index];
    if (p.name) call.name += *p.name;
    call.arguments += p.arguments;
  }
}

std::optional<std::string> StreamedCalls::delegate_task() const {
  for (const auto& [index, call] : calls_) {
    if (call.name != "delegate") continue;
    auto task = delegate::parse_task(call.arguments);
    if (task) return std::move(*task);
  }
  return std::nullopt;
}

struct StreamReader::State {
  std::function<void(const std::string&)> on_delta;
  zorel_cloud_sdk::SseLines lines;
  Scrubber scrubber;
  StreamedCalls calls;
  bool finished = false;
};

StreamReader::StreamReader(std::function<void(const std::string&)> on_delta) : state_(std::make_unique<State>()) {
  state_->on_delta = std::move(on_delta);
}

StreamReader::~StreamReader() = default;

bool StreamReader::push(std::string_view bytes) {
  State& s = *state_;
  return s.lines.push(bytes, [&s](std::string_view line) {
    SseDelta d = sse_delta(line);
    switch (d.kind) {
      case SseDelta::Kind::Text: {
        std::string shown = s.scrubber.push(d.text);
        if (!shown.empty()) s.on_delta(shown);
        break;
      }
      case SseDelta::Kind::ToolPieces: s.calls.push(d.pieces); break;
      case SseDelta::Kind::Finished: s.finished = true; break;
      case SseDelta::Kind::Done: return false;
      case SseDelta::Kind::Ignore: break;
    }
    return true;
  });
}

StreamResult StreamReader::finish() {
  State& s = *state_;
  StreamResult out;
  out.finished = s.finished;
  out.delegate = s.calls.delegate_task();
  if (out.delegate) return out;
  std::string pending = s.scrubber.take_pending();
  if (!pending.empty()) {
    std::string shown = s.scrubber.finish_sentence(pending);
    if (!shown.empty()) s.on_delta(shown);
  }
  out.answer = std::string(text::trim(s.scrubber.kept()));
  return out;
}

}  // namespace zorel_zorel_lib::brain::cloud
