// A small blocking HTTP client on libcurl for JSON POSTs. Each request uses
// its own transfer handle, so one client may serve any number of threads.
// Request headers carry the service's credentials: they are never logged and
// never put into error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnet_dravik_sdk::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
  long connect_timeout_ms = 10'000;
  long request_timeout_ms = 30'000;
  // Error answers are read up to this size; longer bodies are cut.
  std::size_t max_body = 1u << 20;
};

struct Request {
  std::string url;
  Headers headers;  // sent in this order
  std::string body;
};

struct Response {
  uint16_t status = 0;
  std::optional<std::string> content_type;
  // The raw body, or nothing when the transfer broke after the status line.
  std::optional<std::string> body;
};

struct Outcome {
  // Set when an answer (at least its status line) arrived.
  std::optional<Response> response;
  // The transport failure, when the request did not complete.
  std::optional<std::string> error;
};

class Client {
 public:
  explicit Client(Options options = {});
  Outcome post(const Request& request) const;

 private:
  Options options_;
};

// The body decoded by the charset of the content type (UTF-8 when none is
// named); invalid sequences become U+FFFD.
std::string decode_body(std::string_view body, const std::optional<std::string>& content_type);

}  // namespace quarnet_dravik_sdk::http
