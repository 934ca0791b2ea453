// Conversations: one pretty-printed JSON file per conversation in the
// `sessions` folder of the account's folder, the file store over that folder,
// and the managed state that owns the live conversation every turn records
// into. At most `kSessionLimit` conversations are kept; older ones go when a
// new conversation is first written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include <tamsin_agent/session.h>
#include <webview/app.h>

#include "brain/chat.h"

namespace zorel_zorel_lib::brain {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
template <class T>
using Result = webview::Result<T>;

inline constexpr std::size_t kSessionLimit = 30;

// Which brain answered: "device" or "cloud".
enum class Brain { Device, Cloud };
const char* to_string(Brain b);
std::optional<Brain> parse_brain(std::string_view text);

// A cloud-computer job attached to a message.
struct JobRecord {
  std::string job_id;
  std::string task;
  std::string text;
  std::vector<std::string> steps;
  std::vector<std::uint64_t> failed_steps;
  bool ok = false;
  std::optional<double> secs;
  std::optional<std::string> error;
  bool operator==(const JobRecord&) const = default;
};

struct StoredMessage {
  std::string role;  // "user", "assistant", "system", or any text kept as is
  std::string content;
  std::optional<Brain> brain;
  std::optional<std::string> duration;
  std::optional<JobRecord> job;
  bool operator==(const StoredMessage&) const = default;
};

struct SessionFile {
  std::string id;
  std::string title;
  std::int64_t created_at = 0;  // ms since the Unix epoch
  std::int64_t updated_at = 0;
  std::vector<StoredMessage> messages;
};

using tamsin_agent::SessionMeta;

struct ActiveSession {
  std::string session;
  std::vector<StoredMessage> messages;
};

// JSON forms with the keys in file order; absent optionals are left out.
Json to_json(const JobRecord& j);
Json to_json(const StoredMessage& m);
Json to_json(const std::vector<StoredMessage>& ms);
Json to_json(const SessionFile& f);
Json to_json(const SessionMeta& m);
Json to_json(const ActiveSession& a);
// Strict readers: the error names what is wrong.
Result<JobRecord> job_from_json(const nlohmann::json& j);
Result<StoredMessage> message_from_json(const nlohmann::json& j);
// Parses a whole file: exactly one object, no repeated keys, nothing after it.
Result<SessionFile> parse_session(std::string_view bytes);

// The title of a conversation: the first non-blank line of the first user
// message, cut to 48 characters plus "…"; "New chat" without one.
std::string title_for(const std::vector<StoredMessage>& messages);

// Milliseconds since the epoch, strictly increasing within the process.
std::int64_t now_ms();

// Ids are 1 to 64 ASCII letters, digits and "-"; otherwise the error
// "not a session id: " followed by the quoted id.
Result<void> check_id(std::string_view id);

// The files of one sessions folder, the chat agent's conversation store (the
// one operation the application uses through that interface is removal).
// Thread-safe; the folder path is the only state. Errors are the system's or
// the JSON reader's texts.
class FileStore : public tamsin_agent::SessionStore {
 public:
  explicit FileStore(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir() const;
  void set_dir(fs::path dir);
  Result<fs::path> path(std::string_view id) const;
  // Nothing when the file does not exist.
  Result<std::optional<SessionFile>> read(std::string_view id) const;
  // Writes the whole conversation through a temporary file and a rename. A
  // file that cannot be read or parsed is never overwritten.
  Result<void> put(std::string_view id, const std::vector<StoredMessage>& messages) const;
  // Readable conversations, newest "updated_at" first. Never fails.
  std::vector<SessionMeta> metas() const;
  // Removes the oldest conversations beyond `limit`; returns how many were
  // beyond it.
  std::size_t trim(std::size_t limit) const;
  Result<void> remove(std::string_view id) const override;

 private:
  mutable std::mutex mutex_;
  fs::path dir_;
};

// The managed conversation state: the file store, the live conversation and
// the ids started in this process that have no file yet. Every
// read-modify-write of a conversation runs under the live-conversation lock,
// so two writers of one conversation never lose each other's messages.
class Conversations {
 public:
  // `sessions` is the sessions folder (scope folder joined with "sessions").
  explicit Conversations(fs::path sessions, std::size_t limit = kSessionLimit);

  std::size_t limit() const { return limit_; }
  const FileStore& files() const { return *store_; }
  fs::path folder() const { return store_->dir(); }

  ActiveSession current();
  // The live id and its last `n` messages as chat messages.
  std::pair<std::string, std::vector<ChatMessage>> context(std::size_t n);
  // Returns the number of conversations trimmed (0 when nothing was written
  // because the conversation is neither stored nor started here).
  Result<std::size_t> append(const std::string& id, std::vector<StoredMessage> added);
  Result<std::size_t> record(const std::string& id, const std::string& question, const std::string& answer,
                             std::optional<std::string> duration, Brain brain);
  Result<std::size_t> record_reply(const std::string& id, const std::string& reply, std::optional<std::string> duration,
                                   Brain brain);
  Result<std::size_t> record_job(const std::string& id, const std::string& original, JobRecord job);
  Result<bool> forget_turn(const std::string& id, const std::string& message);
  std::string start();
  Result<std::vector<StoredMessage>> switch_session(const std::string& id);
  std::vector<StoredMessage> peek(const std::string& id);
  Result<void> remove(const std::string& id);
  // Points the store at `scope`/sessions and forgets the live conversation
  // and the unwritten ids.
  void switch_to(const fs::path& scope);

 private:
  struct Live {
    std::string id;
    std::vector<StoredMessage> messages;
  };
  void make_fresh();  // requires live_mutex_
  bool unwritten(const std::string& id);

  std::shared_ptr<FileStore> store_;
  std::mutex live_mutex_;
  std::optional<Live> live_;
  std::mutex unwritten_mutex_;
  std::unordered_set<std::string> unwritten_;
  std::size_t limit_;
};

// Emits "sessions_trimmed" {"removed", "limit"} when `removed` is above 0.
void announce_trim(const webview::AppHandle& app, std::size_t removed, std::size_t limit);

// The session commands and the two conversation-editing chat commands.
namespace sessions {
Json chat_active_session(Conversations& store);
Json chat_list_sessions(Conversations& store);
Json chat_get_session_history(Conversations& store, const std::string& session);
Result<Json> chat_switch_session(Conversations& store, const std::string& session);
Json chat_new_session(Conversations& store);
Result<Json> chat_delete_session(Conversations& store, const std::string& session);
// `job` is the record as the page sent it (read as JobRecord here).
Result<Json> chat_record_job(const webview::AppHandle& app, Conversations& store, const std::string& session,
                             const std::string& original, const Json& job);
Result<Json> chat_forget_turn(Conversations& store, const std::string& session, const std::string& message);
}  // namespace sessions

}  // namespace zorel_zorel_lib::brain
