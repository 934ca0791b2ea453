// One answered turn, shared by the device and the cloud brain: the turn's
// ids, the one-permit lock that keeps the on-device model to one job at a
// time, the conversations whose running device answer must be dropped, the
// three answer events, the system prompt and the identity questions with
// their fixed answers.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <rt/semaphore.h>
#include <webview/app.h>

namespace zorel_zorel_lib::brain {

struct Turn {
  std::string session;  // the conversation's id
  std::string id;       // a fresh version-7 UUID
  static Turn make(std::string session);
};

// One permit, waiters admitted in arrival order. Held for a whole device
// turn, memory-learning task and prompt refresh. Thread-safe.
class TurnLock {
 public:
  // Blocks until the permit is free; the permit returns when the guard dies.
  rt::SemaphorePermit acquire() { return sem_.acquire(); }
  std::optional<rt::SemaphorePermit> try_acquire() { return sem_.try_acquire(); }

 private:
  rt::Semaphore sem_{1};
};

// Conversations whose next finishing device turn drops its answer.
// Thread-safe.
class AbandonedTurns {
 public:
  void mark(const std::string& session);
  // Removes the mark; true when there was one.
  bool take(const std::string& session);

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> sessions_;
};

// The event senders. A refused event is logged as
// "could not emit {}: {}" and otherwise ignored.
void emit_delta(const webview::AppHandle& app, const Turn& turn, const std::string& delta);
// `result` holds the answer, or (unexpected) the error text; an error carries
// no duration.
void emit_reply(const webview::AppHandle& app, const Turn& turn, const webview::Result<std::string>& result,
                const std::string& duration);
void emit_delegate(const webview::AppHandle& app, const Turn& turn, const std::string& task);

// The payloads, keys in their fixed order.
webview::Json delta_payload(const Turn& turn, const std::string& delta);
webview::Json reply_payload(const Turn& turn, const webview::Result<std::string>& result, const std::string& duration);
webview::Json delegate_payload(const Turn& turn, const std::string& task);

extern const char* const SYSTEM_PROMPT;
extern const char* const ABILITIES_READY;
extern const char* const ABILITIES_ALONE;
extern const std::array<const char*, 3> IDENTITY_REPLIES;

// The prompt for a usable or absent cloud computer and a memory block
// (system_prompt_for in prompt.h asks the feature flags which).
std::string system_prompt(bool computer_ready, std::string_view memory_block);

bool is_identity_question(std::string_view question);
// One of IDENTITY_REPLIES, chosen by the clock's nanoseconds.
std::string identity_answer();

// The pieces stream_text emits: cut after every space, no empty piece.
std::vector<std::string> stream_pieces(std::string_view text);
// Plays a fixed text out as deltas, 30 ms after each piece. Blocks.
void stream_text(const webview::AppHandle& app, const Turn& turn, std::string_view text);

// The command "brain_abandon_turn": marks the conversation; replies null.
webview::Json brain_abandon_turn(const webview::AppHandle& app, const std::string& session);

}  // namespace zorel_zorel_lib::brain
