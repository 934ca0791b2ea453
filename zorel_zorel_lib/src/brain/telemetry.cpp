#include "brain/telemetry.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <webview/log.h>

#include "account/files.h"
#include "account/settings.h"
#include "brain/text.h"

namespace zorel_zorel_lib::brain {

namespace {

using OJson = nlohmann::ordered_json;

// The shortest decimal text that reads back as the same 32-bit float, as a
// JSON number: 12.3 stays 12.3 instead of the widened 12.300000190734863.
OJson float_json(float f) {
  if (!std::isfinite(f)) return 0.0;
  char buf[32];
  for (int p = 1; p <= 9; ++p) {
    std::snprintf(buf, sizeof buf, "%.*g", p, static_cast<double>(f));
    if (std::strtof(buf, nullptr) == f) return std::strtod(buf, nullptr);
  }
  return static_cast<double>(f);
}

float round1(float v) { return std::round(v * 10.0f) / 10.0f; }

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

auto log() { return webview::logger("zorel_zorel_lib::brain::telemetry"); }

}  // namespace

std::string sample_line(const Sample& s) {
  OJson j = OJson::object();
  j["brain"] = to_string(s.brain);
  j["first_word_ms"] = s.first_word_ms;
  j["words_per_sec"] = float_json(s.words_per_sec);
  j["duration_ms"] = s.duration_ms;
  return j.dump();
}

std::optional<Sample> parse_sample(std::string_view line) {
  auto j = settings::parse_document(line);
  if (!j || !j->is_object()) return std::nullopt;
  auto b = j->find("brain"), f = j->find("first_word_ms"), w = j->find("words_per_sec"), d = j->find("duration_ms");
  if (b == j->end() || f == j->end() || w == j->end() || d == j->end()) return std::nullopt;
  if (!b->is_string() || !f->is_number_unsigned() || !w->is_number() || !d->is_number_unsigned()) return std::nullopt;
  auto brain = parse_brain(b->get<std::string>());
  if (!brain) return std::nullopt;
  return Sample{*brain, f->get<std::uint64_t>(), static_cast<float>(w->get<double>()), d->get<std::uint64_t>()};
}

std::optional<Averages> average(const std::vector<Sample>& samples, Brain brain) {
  std::vector<const Sample*> mine;
  for (const auto& s : samples)
    if (s.brain == brain) mine.push_back(&s);
  if (mine.empty()) return std::nullopt;
  std::size_t from = mine.size() > kAveragedAnswers ? mine.size() - kAveragedAnswers : 0;
  std::uint64_t fw = 0, dur = 0;
  float wps = 0;
  for (std::size_t i = from; i < mine.size(); ++i) {
    fw += mine[i]->first_word_ms;
    dur += mine[i]->duration_ms;
    wps += mine[i]->words_per_sec;
  }
  std::size_t n = mine.size() - from;
  return Averages{n, fw / n, round1(wps / static_cast<float>(n)), dur / n};
}

nlohmann::ordered_json summary_of(std::string_view file_text) {
  std::vector<Sample> samples;
  for (auto l : lines_of(file_text))
    if (auto s = parse_sample(l)) samples.push_back(*s);
  auto one = [&](Brain b) -> OJson {
    auto a = average(samples, b);
    if (!a) return nullptr;
    OJson j = OJson::object();
    j["answers"] = a->answers;
    j["firstWordMs"] = a->first_word_ms;
    j["wordsPerSec"] = float_json(a->words_per_sec);
    j["durationMs"] = a->duration_ms;
    return j;
  };
  OJson out = OJson::object();
  out["device"] = one(Brain::Device);
  out["cloud"] = one(Brain::Cloud);
  return out;
}

void Telemetry::begin(const std::string& turn, Brain brain, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  live_[turn] = Live{now, std::nullopt, 0, brain};
}

void Telemetry::note_delta(const std::string& turn, std::string_view piece, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(turn);
  if (it == live_.end()) return;
  if (!it->second.first_word) it->second.first_word = now;
  it->second.words += static_cast<std::uint32_t>(text::word_count(piece));
}

std::optional<Sample> Telemetry::finish(const std::string& turn, bool ok, Clock::time_point now) {
  Live live;
  {
    std::lock_guard lock(mutex_);
    auto it = live_.find(turn);
    if (it == live_.end()) return std::nullopt;
    live = it->second;
    live_.erase(it);
  }
  if (!ok || !live.first_word) return std::nullopt;
  auto streaming = std::max(now - *live.first_word, Clock::duration::zero());
  auto first = std::max(*live.first_word - live.start, Clock::duration::zero());
  auto total = std::max(now - live.start, Clock::duration::zero());
  float secs = std::chrono::duration<float>(streaming).count();
  secs = std::max(secs, 0.001f);
  Sample s;
  s.brain = live.brain;
  s.first_word_ms = whole_ms(first);
  s.duration_ms = whole_ms(total);
  s.words_per_sec = round1(static_cast<float>(live.words) / secs);
  return s;
}

webview::Result<void> Telemetry::append(const std::filesystem::path& file, const Sample& s) {
  std::lock_guard lock(file_mutex_);
  std::string old = settings::read_text(file).value_or("");
  if (!text::valid_utf8(old)) {
    // A file that is not text would be lost to the rewrite: keep it aside.
    auto aside = file;
    aside += ".corrupt-" + std::to_string(now_ms());
    std::error_code ec;
    std::filesystem::rename(file, aside, ec);
    if (ec) return webview::fail(ec.message());
    old.clear();
  }
  auto lines = lines_of(old);
  std::string fresh = sample_line(s);
  lines.push_back(fresh);
  std::size_t from = lines.size() > kTelemetryLines ? lines.size() - kTelemetryLines : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    out.append(lines[i]);
    out += '\n';
  }
  return settings::write_text(file, out);
}

namespace telemetry {

void begin(const webview::AppHandle& app, const std::string& turn, Brain brain) {
  if (auto t = app.state<Telemetry>()) t->begin(turn, brain);
}

void note_delta(const webview::AppHandle& app, const std::string& turn, std::string_view piece) {
  if (auto t = app.state<Telemetry>()) t->note_delta(turn, piece);
}

void finish(const webview::AppHandle& app, const std::string& turn, bool ok) {
  auto t = app.state<Telemetry>();
  if (!t) return;
  auto sample = t->finish(turn, ok);
  if (!sample) return;
  auto path = settings::scoped_path(app, "telemetry.jsonl");
  auto r = path ? t->append(*path, *sample) : webview::Result<void>(tl::unexpected(path.error()));
  if (!r) log()->warn("could not save telemetry: {}", r.error());
}

nlohmann::ordered_json summary(const webview::AppHandle& app) {
  auto path = settings::scoped_path(app, "telemetry.jsonl");
  std::string text;
  if (path) text = settings::read_text(*path).value_or("");
  return summary_of(text);
}

}  // namespace telemetry

}  // namespace zorel_zorel_lib::brain
