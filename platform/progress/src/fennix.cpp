#include "progress/fennix.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <ostream>

namespace progress {
namespace {

constexpr auto kInterval = std::chrono::nanoseconds(41'666'667);  // 1/24 s
constexpr std::string_view kEsc = "\x1b";

// Splits UTF-8 text into its characters (a stray byte counts as one).
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i + 1;
    while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Float to unsigned by truncation, saturating; not-a-number gives 0.
uint64_t to_unsigned(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

std::string at_least_two(uint64_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

double seconds_between(WallTime from, WallTime to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string_view colour_start(Colour c) {
  switch (c) {
    case Colour::Red: return "\x1b[31m";
    case Colour::Green: return "\x1b[32m";
    case Colour::Yellow: return "\x1b[33m";
    case Colour::Blue: return "\x1b[34m";
    case Colour::Magenta: return "\x1b[35m";
    case Colour::Cyan: return "\x1b[36m";
    case Colour::None: break;
  }
  return {};
}

std::optional<TerminalSize> stderr_size() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return TerminalSize{ws.ws_col, ws.ws_row};
}

std::mutex& environment_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const Environment>& environment_slot() {
  static std::shared_ptr<const Environment> env =
      std::make_shared<const Environment>(default_environment());
  return env;
}

std::shared_ptr<const Environment> environment() {
  std::lock_guard lock(environment_mutex());
  return environment_slot();
}

// A size of zero columns or rows is what some pseudo-terminals report before
// they are set up: treat it like an unreadable size.
TerminalSize terminal_size(const Environment& env) {
  auto size = env.size ? env.size() : std::nullopt;
  if (!size || size->columns == 0 || size->rows == 0) return TerminalSize{};
  return *size;
}

// The process-wide bar list. `poisoned` marks it unusable after a failure
// (an exception) in the middle of a change, so a half-updated list is never
// drawn again.
struct BarList {
  std::mutex mu;
  std::map<uint64_t, Info> bars;
  bool poisoned = false;
};

BarList& bar_list() {
  static BarList list;
  return list;
}

std::atomic<uint64_t>& next_id() {
  static std::atomic<uint64_t> id{0};
  return id;
}

Error write_error() { return Error{"failed to write the progress bars to standard error"}; }

void report(const Environment& env, const Error& e) {
  if (env.out) *env.out << e.message << '\n';
}

// The block of bars; the list's lock is held by the caller.
Result<void> draw_locked(const Environment& env, BarList& list) {
  std::ostream& out = *env.out;
  const TerminalSize size = terminal_size(env);
  if (list.bars.empty()) return {};
  out << kEsc << "[?25l" << kEsc << "[1G";
  const WallTime now = env.now();
  const std::size_t max_lines = static_cast<std::size_t>(size.rows) - 1;
  std::size_t drawn = 0;
  for (const auto& [id, info] : list.bars) {
    if (drawn == max_lines) break;
    auto line = info.format(now);
    if (!line) return tl::unexpected(line.error());
    out << *line;
    for (std::size_t n = char_count(*line); n < size.columns; ++n) out << ' ';
    if (!out) return tl::unexpected(write_error());
    ++drawn;
  }
  const std::size_t n = list.bars.size();
  if (n >= size.rows) out << kEsc << "[J" << " ... (more hidden) ..." << kEsc << "[1G";
  // Back to the first bar, over the lines on screen (the notice takes one)
  // rather than over every bar, hidden ones included.
  const std::size_t lines = drawn + (n >= size.rows ? 1 : 0);
  if (lines > 1) out << kEsc << '[' << (lines - 1) << 'A';
  out << kEsc << "[?25h";
  if (!out) return tl::unexpected(write_error());
  return {};
}

}  // namespace

namespace style {

Style::Style(Kind kind, std::string_view pattern) : kind_(kind), glyphs_(characters(pattern)) {}

Style Style::digits() { return Style(Kind::Digits, "0123456789#"); }
Style Style::blocks() {
  return Style(Kind::Blocks, " \u258F\u258E\u258D\u258C\u258B\u258A\u2589\u2588");
}
Style Style::bubbles() { return Style(Kind::Bubbles, ".oO@*"); }
Style Style::chomper() { return Style(Kind::Chomper, "C-"); }
std::optional<Style> Style::custom(std::string_view pattern) {
  if (pattern.empty()) return std::nullopt;
  return Style(Kind::Custom, pattern);
}

}  // namespace style

Environment default_environment() {
  return Environment{[] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now()); },
                     stderr_size, &std::cerr};
}

Environment set_environment(Environment env) {
  auto next = std::make_shared<const Environment>(std::move(env));
  std::lock_guard lock(environment_mutex());
  Environment before = *environment_slot();
  environment_slot() = std::move(next);
  return before;
}

std::string time_text(double seconds) {
  const uint64_t s = to_unsigned(seconds);
  if (s < 3600) return at_least_two(s / 60) + ":" + at_least_two(s % 60);
  return at_least_two(s / 3600) + ":" + at_least_two(s / 60 % 60) + ":" + at_least_two(s % 60);
}

std::string bar_text(const style::Style& style, double ratio, uint64_t width) {
  if (std::isnan(ratio)) ratio = 0;
  std::string out;
  if (style.kind() == style::Kind::Chomper) {
    // The track leaves room for the pellets ahead of the mouth; with fewer
    // than six columns there is no track and the bar stays blank.
    const int64_t track = 3 * static_cast<int64_t>(width / 3) - 6;
    if (track < 0) return std::string(width, ' ');
    const auto t = static_cast<uint64_t>(track);
    const uint64_t full = to_unsigned(2.0 * (ratio * static_cast<double>(t))) / 2;
    if (full >= t) return std::string(t, '-');
    out.append(full, '-');
    out += 'C';
    std::string pellets;
    for (uint64_t i = 0; i < t / 3 + 2; ++i) pellets += " o ";
    out += pellets.substr(std::min<std::size_t>(full + 1, pellets.size()));
    return out;
  }
  const auto& c = style.glyphs();
  const uint64_t n = c.size();
  const uint64_t steps = to_unsigned(static_cast<double>(n) * (ratio * static_cast<double>(width)));
  const uint64_t full = steps / n, part = steps % n;
  if (full >= width) {
    for (uint64_t i = 0; i < width; ++i) out += c[n - 1];
    return out;
  }
  for (uint64_t i = 0; i < full; ++i) out += c[n - 1];
  out += c[part];
  out.append(width - full - 1, ' ');
  return out;
}

void Info::update(WallTime now, uint64_t n) {
  if (last_update != WallTime{} && now > last_update) {
    const double sample = static_cast<double>(n) / seconds_between(last_update, now);
    rate = rate ? config.smoothing * sample + (1 - config.smoothing) * *rate : sample;
  }
  last_update = now;
  count += n;
}

Result<std::string> Info::format(WallTime now) const {
  const std::string desc = config.description ? *config.description + ": " : std::string();
  if (now < started)
    return tl::unexpected(Error{"the clock reads earlier than the progress bar's start"});
  const std::string elapsed = time_text(seconds_between(started, now));
  const std::string rate_text = rate ? fixed2(*rate) : "?";
  uint64_t width = 0;
  if (config.width) {
    width = *config.width;
  } else {
    auto env = environment();
    width = terminal_size(*env).columns;
  }
  if (!total || count > *total)
    return desc + std::to_string(count) + config.unit + " [" + elapsed + ", " + rate_text +
           config.unit + "/s]";

  const std::string remaining =
      rate ? time_text(static_cast<double>(*total - count) / *rate) : "?";
  double ratio = static_cast<double>(count) / static_cast<double>(*total);
  if (std::isnan(ratio)) ratio = 0;
  ratio = std::min(1.0, ratio);
  std::string percent = std::to_string(to_unsigned(100 * ratio));
  if (percent.size() < 3) percent.insert(0, 3 - percent.size(), ' ');
  const std::string head = desc + percent + "%|";
  const std::string tail = "| " + std::to_string(count) + "/" + std::to_string(*total) + " [" +
                           elapsed + "<" + remaining + ", " + rate_text + config.unit + "/s]";
  const uint64_t used = head.size() + tail.size();
  const uint64_t bar_width = width > used ? width - used : 0;
  const std::string_view start = colour_start(config.colour);
  std::string line = head;
  line += start;
  line += bar_text(config.style, ratio, bar_width);
  if (!start.empty()) line += "\x1b[0m";
  line += tail;
  return line;
}

Result<void> refresh() {
  auto env = environment();
  BarList& list = bar_list();
  Result<void> result;
  {
    std::lock_guard lock(list.mu);
    if (!list.poisoned) {
      try {
        result = draw_locked(*env, list);
      } catch (...) {
        list.poisoned = true;
      }
    }
  }
  env->out->flush();
  return result;
}

namespace detail {

uint64_t register_bar(uint64_t total, Config config) {
  const uint64_t id = next_id().fetch_add(1);
  auto env = environment();
  BarList& list = bar_list();
  {
    std::lock_guard lock(list.mu);
    if (!list.poisoned) {
      try {
        Info info;
        info.config = std::move(config);
        info.total = total;
        info.started = env->now();
        list.bars.emplace(id, std::move(info));
      } catch (...) {
        list.poisoned = true;
      }
    }
  }
  if (auto r = refresh(); !r) report(*env, r.error());
  return id;
}

void advance(uint64_t id, uint64_t& pending, WallTime& next_refresh) {
  auto env = environment();
  const WallTime now = env->now();
  if (now < next_refresh) return;
  BarList& list = bar_list();
  {
    std::lock_guard lock(list.mu);
    if (!list.poisoned) {
      if (auto it = list.bars.find(id); it != list.bars.end()) {
        it->second.update(now, pending);
        pending = 0;
      }
    }
  }
  if (auto r = refresh(); !r) {
    // The next item tries again.
    report(*env, r.error());
    return;
  }
  next_refresh = now + kInterval;
}

void finish(uint64_t id, uint64_t pending) {
  auto env = environment();
  const WallTime now = env->now();
  BarList& list = bar_list();
  {
    std::unique_lock lock(list.mu);
    if (!list.poisoned) {
      auto node = list.bars.extract(id);
      if (!node.empty()) {
        Info& info = node.mapped();
        info.update(now, pending);
        std::ostream& out = *env->out;
        std::optional<Error> failure;
        try {
          out << kEsc << "[1G";
          if (info.config.clear_on_finish) {
            // A cursor move by 0 counts as 1 on terminals: the last bar's
            // own line is cleared without moving.
            const std::size_t k = list.bars.size();
            if (k == 0) {
              out << kEsc << "[2K";
            } else {
              out << kEsc << '[' << k << 'B' << kEsc << "[2K" << kEsc << '[' << k << 'A';
            }
          } else if (auto line = info.format(now)) {
            out << *line << '\n';
          } else {
            failure = line.error();
          }
          if (!failure && !out) failure = write_error();
        } catch (...) {
          list.poisoned = true;
        }
        if (failure) {
          lock.unlock();
          report(*env, *failure);
          return;
        }
      }
    }
  }
  if (auto r = refresh(); !r) report(*env, r.error());
}

}  // namespace detail

}  // namespace progress
