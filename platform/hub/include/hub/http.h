// A small blocking HTTP client on libcurl: whole replies for small requests,
// streamed bodies for downloads, time limits on every transfer.
//
// Each request uses its own transfer handle, so one HttpClient may serve any
// number of threads at once. Request headers may carry secrets (an access
// token): they are never logged and never put into error texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/error.h"

namespace hub {

struct HttpOptions {
  long connect_timeout_ms = 10'000;
  // A transfer slower than low_speed_bytes per second for low_speed_seconds is
  // abandoned: a stalled server cannot hold a download forever.
  long low_speed_bytes = 1;
  long low_speed_seconds = 30;
  // Whole-request limit for small requests (listings, metadata); 0 = none.
  // Streamed downloads only have the stall limit above.
  long request_timeout_ms = 30'000;
  std::string user_agent = "zorel-hub/1";
};

// Header names are lower case; values are trimmed.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  Headers headers;
  std::string body;  // empty for HEAD and streamed requests
  // The first value of a header (name in any case), if present.
  std::optional<std::string> header(std::string_view name) const;
};

// What a streamed GET does with a successful reply. on_head sees the final
// status (after redirects) and headers once, before any body byte; on_data gets
// the body in chunks. Either may return false to abort the transfer; the
// request then fails with the sink's own error, set through fail().
struct StreamSink {
  std::function<bool(long status, const Headers& headers)> on_head;
  std::function<bool(std::span<const char> chunk)> on_data;
  std::optional<Error> error;
  bool fail(Error e) {
    error = std::move(e);
    return false;
  }
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});

  // GET with the reply held in memory (at most max_body bytes). A status of
  // 400 or more is an HTTP error ("status code <n>").
  Result<HttpResponse> get(const std::string& url, const std::vector<std::string>& headers,
                           std::size_t max_body = 64u << 20) const;
  // HEAD; redirects are followed only when asked, so callers can read the
  // headers of the redirect itself.
  Result<HttpResponse> head(const std::string& url, const std::vector<std::string>& headers,
                            bool follow_redirects) const;
  // GET, redirects followed, the body of a successful reply streamed into sink.
  Result<HttpResponse> stream(const std::string& url, const std::vector<std::string>& headers,
                              StreamSink& sink) const;

  const HttpOptions& options() const { return options_; }

 private:
  HttpOptions options_;
};

// Percent-encodes one URL path segment (everything but unreserved characters).
std::string url_escape(std::string_view segment);

}  // namespace hub
