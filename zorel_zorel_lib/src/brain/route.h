// The local turn router: for one chat message, whether the active brain
// answers it or the user's cloud computer gets it as a job, and the job's
// task. Pure and deterministic (English rules over the message and the
// user's recent messages); safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorel_zorel_lib::brain {
class Pattern;
}

namespace zorel_zorel_lib::brain::route {

// The user says not to use the cloud computer (also read by the cloud brain).
const Pattern& refusal();

struct Route {
  enum class Kind { Answer, Delegate };
  Kind kind = Kind::Answer;
  std::string task;  // Delegate: 1 to 2000 characters, never blank

  static Route answer() { return {}; }
  static Route delegate(std::string task) { return {Kind::Delegate, std::move(task)}; }
  // {"kind":"answer"} or {"kind":"delegate","task":...}
  nlohmann::ordered_json to_json() const;
  bool operator==(const Route&) const = default;
};

// `recent`: the user's earlier messages, oldest first.
Route route(std::string_view message, const std::vector<std::string>& recent);

// Helpers of the rules, exposed for their tests.
std::vector<std::string> words(std::string_view text);
std::pair<bool, std::size_t> lead(const std::vector<std::string>& words, const std::vector<std::string_view>& table);
bool object_near(const std::vector<std::string>& words, std::size_t start, std::size_t span,
                 const std::vector<std::string_view>& table, bool stop_at_writing);
std::string capitalised(std::string_view text);
// Trimmed and cut to 2000 characters.
std::string shorten(std::string_view text);

}  // namespace zorel_zorel_lib::brain::route
