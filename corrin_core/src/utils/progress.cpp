#include "utils/progress.h"

#include <spdlog/cfg/helpers.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "utils/log_target.h"

namespace corrin_core {

std::atomic<std::size_t>& progress_suppress_count() {
  static std::atomic<std::size_t> count{0};
  return count;
}

std::shared_ptr<progress::MultiProgress> new_multi_progress(progress::DrawTarget target) {
  if (progress_suppress_count().load() != 0) target = progress::DrawTarget::hidden();
  return progress::MultiProgress::create(target);
}

std::string layer_bar_template(std::string_view message, BarColour colour) {
  std::string name = colour == BarColour::Green ? "green" : "blue";
  return std::string(message) + ": [{elapsed_precise}] [{bar:40." + name + "/" + name +
         "}] {pos}/{len} ({eta})";
}

TensorNameProgress with_progress(TensorNameProgress::Pairs items, bool silent,
                                 progress::DrawTarget target) {
  if (silent) return TensorNameProgress(std::move(items), nullptr);
  auto bar = progress::Bar::create(items.size(), target);
  bar->set_style(progress::Style().with_template(
      "{percent}% [{bar:30}] {pos}/{len} [{elapsed_precise}<{eta}]"));
  bar->inc(0);  // first drawing
  return TensorNameProgress(std::move(items), std::move(bar));
}

void initialize_logging_with_filter(std::string filter) {
  static std::once_flag once;
  std::call_once(once, [&] {
    try {
      engine_logger();  // the engine's target exists before its level is set
      spdlog::cfg::helpers::load_levels(filter);
    } catch (...) {
      // An unreadable filter leaves the defaults in place.
    }
  });
}

}  // namespace corrin_core
