// Learning after a turn: a cheap test on the user's message decides whether
// the turn may hold a lasting fact about the user; only then a background
// task asks the on-device model for note operations, applies them, refreshes
// the agent's system prompt and tells the page ("memory_changed",
// "memory_full"). Text the user explicitly asks to be remembered is kept even
// when the model proposes nothing or is not loaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <webview/app.h>

namespace zorel_zorel_lib::brain {

// The text after an explicit request to remember, trimmed; nothing when the
// message holds no such request or the text has no letter or digit.
std::optional<std::string> told_text(std::string_view message);
// True when the message may hold a lasting fact about the user.
bool worth_learning(std::string_view message);

// What the gate decided for a message.
enum class LearnGate { Skip, Learn, Told };
LearnGate learn_gate(std::string_view message, std::optional<std::string>* told = nullptr);

// Starts the learning task for a turn when the message passes the gate and
// returns at once; the task's handle is not kept.
void learn_after_turn(const webview::AppHandle& app, std::string message, std::string reply);

// The learning task's body: waits for the turn lock, then consults the
// model, applies the operations and announces the changes. Blocks.
void learn_now(const webview::AppHandle& app, const std::string& message, const std::string& reply,
               const std::optional<std::string>& told);

}  // namespace zorel_zorel_lib::brain
