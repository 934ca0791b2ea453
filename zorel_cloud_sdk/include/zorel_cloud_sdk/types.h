// Records read from the cloud console's JSON replies (never written). Keys
// not listed are ignored; a repeated key, a missing required key or a value
// of another JSON type fails the whole reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace zorel_cloud_sdk {

struct Org {
  std::string id, name, kind, role;
};

struct AppSummary {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::int64_t> daily_hard_limit_micros;
  std::int64_t linked_at = 0;
  bool created_by_me = false;
};

struct CreatedApp {
  std::string id, name, status;
  std::string key;  // the app's access key: a secret, never logged
};

struct AppView {
  std::string id, name, status;
  std::optional<std::vector<std::string>> cloud_models;
  std::optional<std::int64_t> daily_hard_limit_micros;
  std::optional<std::string> key;  // a secret, never logged
};

// Decoders of one reply text; the error is the decoder's description
// ("missing field `status`"), for the log only. Only spaces, tabs, carriage
// returns and line feeds may follow the value.
template <class T>
[[nodiscard]] tl::expected<T, std::string> decode(std::string_view text);

}  // namespace zorel_cloud_sdk
