// The client of the maker's document-database service: inserts event records
// under a path and upserts keyed documents into collections.
//
// A client is fixed when created; copies share one HTTP client, which is safe
// to use from any number of threads at once. Every write blocks its thread
// until the request has ended. The API key and secret travel only in request
// headers: they are never logged, shown, or put into an error text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarnet_dravik_sdk/error.h"
#include "quarnet_network/environment.h"

namespace quarnet_dravik_sdk {

namespace http {
class Client;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// A POST request under construction.
struct PostRequest {
  std::string url;
  Headers headers;  // sent in this order
  std::string body;
};

// The parts of an answer an error report reads.
struct Answer {
  uint16_t status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> body;  // absent when the body could not be read
};

class DravikClient {
 public:
  // For an environment: its base URL comes from the build settings
  // (DRAVIK_DEV_URL, DRAVIK_PRODUCTION_URL).
  static DravikClient for_environment(quarnet_network::Environment env, std::string api_key,
                                      std::string api_secret, Headers extra_headers = {});
  // For an explicit base URL (no trailing slash), e.g. a stand-in service.
  DravikClient(std::string base_url, std::string api_key, std::string api_secret,
               Headers extra_headers = {});

  const std::string& base_url() const { return base_url_; }

  // A POST to `url` carrying the credentials and the extra headers.
  PostRequest authed_post(std::string url) const;
  // Adds "X-Dravik-Api-Key", "X-Dravik-Api-Secret", then the extra headers.
  PostRequest with_auth(PostRequest request) const;

  // POST {base}/dravik/v1/{path} with {"record": record}.
  Result<void> insert(std::string_view path, const nlohmann::ordered_json& record) const;
  // POST {base}/dravik/v1/collections/{collection} with {"key": key, "doc": doc}
  // ("doc" only when no key is given).
  Result<void> upsert_document(std::string_view collection, const nlohmann::ordered_json& doc,
                               std::optional<std::string_view> key) const;

  // The Api error of a non-success answer, its message the decoded body or
  // "unreadable response body".
  static DravikError api_error(const Answer& answer);

 private:
  Result<void> send(const PostRequest& request, std::string_view what, bool is_insert) const;

  std::string base_url_;
  std::string api_key_;
  std::string api_secret_;
  Headers extra_headers_;
  std::shared_ptr<const http::Client> http_;
};

}  // namespace quarnet_dravik_sdk
