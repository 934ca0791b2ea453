#include "utils/log_target.h"

#include <cctype>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>

#include "utils/log_filter.h"

namespace corrin_core::utils {
namespace {

std::mutex& targets_mutex() {
  static std::mutex mu;
  return mu;
}

// The installed filter; none until the log set-up ran. Guarded by targets_mutex.
std::optional<LogFilter>& installed_filter() {
  static std::optional<LogFilter> filter;
  return filter;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<spdlog::level::level_enum> read_level(std::string_view text) {
  std::string lower(trim(text));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// The level of a new or existing target under the installed filter.
spdlog::level::level_enum level_of(std::string_view name) {
  if (const auto& filter = installed_filter())
    if (auto level = filter->level_for(name)) return *level;
  return spdlog::default_logger()->level();
}

}  // namespace

LogFilter LogFilter::parse(std::string_view text) { return parse_counting(text, nullptr); }

std::optional<LogFilter> LogFilter::read(std::string_view text) {
  std::size_t unreadable = 0;
  LogFilter f = parse_counting(text, &unreadable);
  if (unreadable != 0 || (!f.base_ && f.targets_.empty())) return std::nullopt;
  return f;
}

LogFilter LogFilter::parse_counting(std::string_view text, std::size_t* unreadable) {
  LogFilter f;
  auto skip = [&] {
    if (unreadable) ++*unreadable;
  };
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view directive = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (directive.empty()) continue;
    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = read_level(directive)) f.base_ = level;
      else skip();
      continue;
    }
    const std::string_view target = trim(directive.substr(0, eq));
    if (auto level = read_level(directive.substr(eq + 1)); level && !target.empty()) {
      std::erase_if(f.targets_, [&](const auto& t) { return t.first == target; });
      f.targets_.emplace_back(std::string(target), *level);
    } else {
      skip();
    }
  }
  return f;
}

std::optional<spdlog::level::level_enum> LogFilter::level_for(std::string_view target) const {
  const std::pair<std::string, spdlog::level::level_enum>* best = nullptr;
  for (const auto& t : targets_) {
    const bool covers = target == t.first ||
                        (target.size() > t.first.size() + 1 && target.starts_with(t.first) &&
                         target.substr(t.first.size(), 2) == "::");
    if (covers && (!best || t.first.size() > best->first.size())) best = &t;
  }
  if (best) return best->second;
  return base_;
}

void install_log_filter(LogFilter filter) {
  std::lock_guard lock(targets_mutex());
  if (auto base = filter.base()) spdlog::default_logger()->set_level(*base);
  installed_filter() = std::move(filter);
  // The registry's lock is held while walking its loggers: look up the
  // default logger before, not inside.
  const auto def = spdlog::default_logger();
  const LogFilter& installed = *installed_filter();
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    if (l == def) return;
    l->set_level(installed.level_for(l->name()).value_or(def->level()));
  });
}

std::shared_ptr<spdlog::logger> log_target(const std::string& name) {
  std::lock_guard lock(targets_mutex());
  if (auto l = spdlog::get(name)) return l;
  auto def = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(name, def->sinks().begin(), def->sinks().end());
  l->set_level(level_of(name));
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    // Registered elsewhere in the meantime: use that one.
    if (auto other = spdlog::get(name)) return other;
  }
  return l;
}

}  // namespace corrin_core::utils

namespace corrin_core {

spdlog::logger& engine_logger() {
  static const std::shared_ptr<spdlog::logger> logger = utils::log_target("corrin_core");
  return *logger;
}

}  // namespace corrin_core
