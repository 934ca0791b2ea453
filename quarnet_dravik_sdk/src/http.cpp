#include "http.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <curl/curl.h>

namespace quarnet_dravik_sdk::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  std::size_t max_body = 0;
  std::optional<std::string> content_type;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * n;
  const size_t room = t->max_body - std::min(t->max_body, t->body.size());
  t->body.append(data, std::min(bytes, room));
  return bytes;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * n;
  std::string_view line(data, bytes);
  // A new status line (after a redirect or a 100 Continue) starts a new
  // header block.
  if (line.starts_with("HTTP/")) t->content_type.reset();
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && lower(trim(line.substr(0, colon))) == "content-type")
    t->content_type = std::string(trim(line.substr(colon + 1)));
  return bytes;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; min = 0x10000; }
    bool ok = n > 0 && i + n < s.size();
    for (std::size_t k = 1; ok && k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (d & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n + 1));
    i += n + 1;
  }
  return out;
}

}  // namespace

std::string decode_body(std::string_view body, const std::optional<std::string>& content_type) {
  std::string charset;
  if (content_type) {
    const std::string ct = lower(*content_type);
    const auto at = ct.find("charset=");
    if (at != std::string::npos) {
      std::string_view v = std::string_view(ct).substr(at + 8);
      v = v.substr(0, v.find(';'));
      v = trim(v);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      charset = std::string(v);
    }
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" ||
      charset == "windows-1252" || charset == "us-ascii") {
    // Latin-1 maps byte for byte onto the first 256 code points (the
    // Windows-1252 extras in 0x80-0x9F are rare in error texts).
    std::string out;
    out.reserve(body.size());
    for (const char ch : body) append_utf8(out, static_cast<unsigned char>(ch));
    return out;
  }
  return lossy_utf8(body);
}

Client::Client(Options options) : options_(options) { global_init(); }

Outcome Client::post(const Request& request) const {
  Outcome outcome;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    outcome.error = "could not create an HTTP transfer";
    return outcome;
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // libcurl would otherwise announce "Expect: 100-continue" for larger bodies.
  headers = curl_slist_append(headers, "Expect:");

  Transfer t;
  t.max_body = options_.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options_.request_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "quarnet-dravik-sdk/1");

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (status > 0) {
    Response r;
    r.status = static_cast<uint16_t>(std::clamp<long>(status, 0, 65535));
    r.content_type = std::move(t.content_type);
    if (rc == CURLE_OK) r.body = std::move(t.body);
    outcome.response = std::move(r);
    return outcome;
  }
  std::string text = curl_easy_strerror(rc);
  if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  outcome.error = std::move(text);
  return outcome;
}

}  // namespace quarnet_dravik_sdk::http
