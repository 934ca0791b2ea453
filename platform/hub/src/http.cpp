#include "hub/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace hub {

Error Error::http(uint16_t status, const std::string& url) {
  return Error(Kind::Http, "request for " + url + " failed with status code " +
                               std::to_string(status),
               status);
}

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared with the libcurl callbacks of one transfer.
struct Transfer {
  CURL* curl = nullptr;
  HttpResponse response;
  StreamSink* sink = nullptr;  // streamed body when set
  std::size_t max_body = 0;
  bool head_done = false;
  bool failed_status = false;
  bool too_large = false;

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: the reply after a redirect starts afresh.
    t->response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->sink && !t->head_done) {
    t->head_done = true;
    long code = t->status();
    t->failed_status = code >= 400;
    if (!t->failed_status && t->sink->on_head && !t->sink->on_head(code, t->response.headers))
      return 0;
  }
  if (t->sink && !t->failed_status) {
    if (t->sink->on_data && !t->sink->on_data(std::span<const char>(data, len))) return 0;
    return len;
  }
  // Whole replies, and the body of a failure status (kept short).
  size_t limit = t->sink ? 4096 : t->max_body;
  if (t->response.body.size() + len > limit) {
    if (!t->sink) {
      t->too_large = true;
      return 0;
    }
    return len;
  }
  t->response.body.append(data, len);
  return len;
}

enum class Method { Get, Head, Stream };

Result<HttpResponse> perform(const HttpOptions& opt, Method method, const std::string& url,
                             const std::vector<std::string>& headers, bool follow,
                             StreamSink* sink, std::size_t max_body) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return tl::unexpected(Error(Error::Kind::Transport, "cannot start a transfer"));
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& h : headers) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (!next) return tl::unexpected(Error(Error::Kind::Transport, "out of memory"));
    list.release();
    list.reset(next);
  }
  Transfer t;
  t.curl = curl.get();
  t.sink = sink;
  t.max_body = max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, opt.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, opt.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, opt.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, opt.low_speed_seconds);
  if (method != Method::Stream && opt.request_timeout_ms > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, opt.request_timeout_ms);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (method == Method::Head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (method == Method::Stream) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && sink && sink->error) return tl::unexpected(*sink->error);
  if (rc == CURLE_WRITE_ERROR && t.too_large)
    return tl::unexpected(Error(Error::Kind::Transport, "reply from " + url + " is too large"));
  long code = t.status();
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (!why.empty() && why.back() == '\n') why.pop_back();
    return tl::unexpected(Error(Error::Kind::Transport, "request for " + url + " failed: " + why));
  }
  t.response.status = code;
  if (code >= 400) return tl::unexpected(Error::http(static_cast<uint16_t>(code), url));
  if (sink && !t.head_done) {
    // An empty body: the sink still learns the status and headers.
    if (sink->on_head && !sink->on_head(code, t.response.headers))
      return tl::unexpected(sink->error.value_or(Error(Error::Kind::Transport, "aborted")));
  }
  return std::move(t.response);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {}

Result<HttpResponse> HttpClient::get(const std::string& url,
                                     const std::vector<std::string>& headers,
                                     std::size_t max_body) const {
  return perform(options_, Method::Get, url, headers, true, nullptr, max_body);
}

Result<HttpResponse> HttpClient::head(const std::string& url,
                                      const std::vector<std::string>& headers,
                                      bool follow_redirects) const {
  return perform(options_, Method::Head, url, headers, follow_redirects, nullptr, 0);
}

Result<HttpResponse> HttpClient::stream(const std::string& url,
                                        const std::vector<std::string>& headers,
                                        StreamSink& sink) const {
  return perform(options_, Method::Stream, url, headers, true, &sink, 0);
}

std::string url_escape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace hub
