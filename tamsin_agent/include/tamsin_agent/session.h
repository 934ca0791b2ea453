// Persistent conversations as the chat agent sees them: the listing entry of
// one stored conversation and the interface of a store that keeps them. The
// application's conversation files implement the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <webview/result.h>

namespace tamsin_agent {

// One stored conversation in a listing. Times are milliseconds since the
// Unix epoch; `message_count` is the number of stored messages.
struct SessionMeta {
  std::string id;
  std::string title;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::size_t message_count = 0;
  bool operator==(const SessionMeta&) const = default;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Removes one conversation; one that is already gone counts as removed.
  // The error is a text for the user.
  virtual webview::Result<void> remove(std::string_view id) const = 0;
};

}  // namespace tamsin_agent
