// The HTTP client for the maker's services: one blocking request at a time
// per call, on libcurl, with a time limit on every exchange. Every call uses
// a fresh transfer, so calls from any number of threads are safe.
//
// Request headers and bodies may carry secrets (an access token, a
// password): the client never logs them and never puts them into an error
// text. Its error texts describe the transport failure only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace zorel_cloud_sdk::http {

struct Request {
  std::string method = "GET";  // "GET", "POST", "PATCH", "DELETE"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty
  // The whole exchange, connection included; zero means none, and then a
  // transfer that stalls (under 1 byte per second for `stall`) is dropped.
  std::chrono::milliseconds timeout{30'000};
  std::chrono::seconds stall{60};
  // A longer body fails the request rather than filling memory. Streamed
  // bodies (below) are not held, so the limit applies to error replies only.
  std::size_t max_body = 1u << 20;
  std::string user_agent = "zorel-zorel/1";
  // When set, the body of a 2xx reply is handed over piece by piece as it
  // arrives instead of being kept; returning false drops the transfer (the
  // request then fails with "cancelled"). Other replies are kept as usual.
  std::function<bool(std::string_view)> on_data;
};

struct Response {
  long status = 0;
  std::string reason;  // the status line's phrase, "Service Unavailable"; may be empty
  std::string body;
  // "503 Service Unavailable", or the number alone without a phrase.
  std::string status_text() const;
  bool success() const { return status >= 200 && status <= 299; }
};

// Sends the request. Any status is a Response; the error is the transport's
// description ("Couldn't connect to server", "Timeout was reached: ...").
[[nodiscard]] tl::expected<Response, std::string> send(const Request& request);

}  // namespace zorel_cloud_sdk::http
