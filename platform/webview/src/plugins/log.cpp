#include <webview/log.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <webview/plugins.h>

#include "plugins/args.h"

namespace webview {

namespace {

struct LogConfig {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stdout_sink_mt>()};
  spdlog::level::level_enum level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

LogConfig& config() {
  static LogConfig c;
  return c;
}

// A target's level: the last configured entry that names the target itself
// or one of its parents ("corrin_core" covers "corrin_core::engine").
spdlog::level::level_enum level_for(const LogConfig& c, const std::string& target) {
  auto level = c.level;
  for (const auto& [prefix, l] : c.targets)
    if (target == prefix || target.rfind(prefix + "::", 0) == 0) level = l;
  return level;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  auto& c = config();
  std::lock_guard lock(c.mutex);
  auto it = c.loggers.find(target);
  if (it != c.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(target, c.sinks.begin(), c.sinks.end());
  l->set_level(level_for(c, target));
  l->flush_on(spdlog::level::warn);
  c.loggers.emplace(target, l);
  return l;
}

namespace {

class LogPlugin : public Plugin {
 public:
  explicit LogPlugin(LogSettings s) : settings_(std::move(s)) {}
  std::string name() const override { return "log"; }

  Result<void> init(AppHandle& app) override {
    std::vector<spdlog::sink_ptr> sinks;
    if (settings_.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    std::string file_error;
    if (settings_.to_file) {
      auto dir = app.app_log_dir();
      if (dir) {
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        std::string name = settings_.file_name.empty() ? app.info().product_name + ".log" : settings_.file_name;
        try {
          sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(*dir + "/" + name,
                                                                                 settings_.max_file_bytes, 1));
        } catch (const std::exception& e) {
          file_error = e.what();
        }
      } else {
        file_error = dir.error();
      }
    }
    auto& c = config();
    {
      std::lock_guard lock(c.mutex);
      c.sinks = sinks;
      c.level = settings_.level;
      c.targets = settings_.targets;
      for (auto& [target, l] : c.loggers) {
        l->sinks() = sinks;
        l->set_level(level_for(c, target));
      }
    }
    if (!file_error.empty()) logger("webview::log")->warn("no log file: {}", file_error);
    return {};
  }

  bool handle(AppHandle&, const std::string& cmd, Invocation& inv) override {
    if (cmd != "log") return false;
    auto message = plugin_args::string(inv.payload, "message");
    if (!message) return inv.responder.reject(message.error()), true;
    auto level = spdlog::level::info;
    auto it = inv.payload.find("level");
    if (it != inv.payload.end() && it->is_number_integer()) {
      // 1 trace, 2 debug, 3 info, 4 warn, 5 error.
      switch (it->get<long long>()) {
        case 1: level = spdlog::level::trace; break;
        case 2: level = spdlog::level::debug; break;
        case 4: level = spdlog::level::warn; break;
        case 5: level = spdlog::level::err; break;
        default: break;
      }
    }
    // The page's location goes into the line, not into the target: a target
    // per page-chosen text would grow the logger table without bound.
    std::string where;
    if (auto loc = plugin_args::optional_string(inv.payload, "location"); loc && *loc) where = "[" + **loc + "] ";
    logger("webview")->log(level, "{}{}", where, *message);
    inv.responder.resolve(nullptr);
    return true;
  }

 private:
  LogSettings settings_;
};

}  // namespace

std::unique_ptr<Plugin> make_log_plugin(LogSettings settings) { return std::make_unique<LogPlugin>(std::move(settings)); }

}  // namespace webview
