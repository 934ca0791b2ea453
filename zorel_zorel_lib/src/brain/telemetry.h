// Answer-speed statistics: every streamed answer of either brain is timed
// while it is produced; one sample per completed answer goes to
// telemetry.jsonl in the account's folder (the last 500 kept), and
// "telemetry_summary" averages the latest 20 per brain. Nothing is sent
// anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <webview/app.h>

#include "brain/sessions.h"

namespace zorel_zorel_lib::brain {

inline constexpr std::size_t kTelemetryLines = 500;
inline constexpr std::size_t kAveragedAnswers = 20;

// One line of telemetry.jsonl.
struct Sample {
  Brain brain = Brain::Device;
  std::uint64_t first_word_ms = 0;
  float words_per_sec = 0;  // rounded to one decimal
  std::uint64_t duration_ms = 0;
  bool operator==(const Sample&) const = default;
};

struct Averages {
  std::size_t answers = 0;
  std::uint64_t first_word_ms = 0;
  float words_per_sec = 0;
  std::uint64_t duration_ms = 0;
};

// The compact line (no final line feed) and its strict reader.
std::string sample_line(const Sample& s);
std::optional<Sample> parse_sample(std::string_view line);
// The latest 20 samples of one brain; nothing when it has none.
std::optional<Averages> average(const std::vector<Sample>& samples, Brain brain);
// {"device": Averages|null, "cloud": Averages|null} from the file's text.
nlohmann::ordered_json summary_of(std::string_view file_text);

// The managed table of answers being measured. Thread-safe.
class Telemetry {
 public:
  using Clock = std::chrono::steady_clock;

  void begin(const std::string& turn, Brain brain, Clock::time_point now = Clock::now());
  void note_delta(const std::string& turn, std::string_view piece, Clock::time_point now = Clock::now());
  // Ends the measurement; the sample of a completed answer that streamed at
  // least one piece, nothing otherwise.
  std::optional<Sample> finish(const std::string& turn, bool ok, Clock::time_point now = Clock::now());

  // Appends a sample to the file, keeping the last 500 lines. Writes of two
  // answers that end together are serialised so neither line is lost.
  [[nodiscard]] webview::Result<void> append(const std::filesystem::path& file, const Sample& s);

 private:
  struct Live {
    Clock::time_point start;
    std::optional<Clock::time_point> first_word;
    std::uint32_t words = 0;
    Brain brain = Brain::Device;
  };
  std::mutex mutex_;
  std::map<std::string, Live> live_;
  std::mutex file_mutex_;
};

// What the answer paths call; without a managed `Telemetry` they do nothing.
namespace telemetry {
void begin(const webview::AppHandle& app, const std::string& turn, Brain brain);
void note_delta(const webview::AppHandle& app, const std::string& turn, std::string_view piece);
// Records the sample in the current account's telemetry.jsonl; a failure is
// logged as "could not save telemetry: {}" and otherwise ignored.
void finish(const webview::AppHandle& app, const std::string& turn, bool ok);
// The "telemetry_summary" command. Never fails.
nlohmann::ordered_json summary(const webview::AppHandle& app);
}  // namespace telemetry

}  // namespace zorel_zorel_lib::brain
