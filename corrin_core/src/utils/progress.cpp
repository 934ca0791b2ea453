#include "utils/progress.h"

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

TensorNameProgress with_progress(TensorNameProgress::Pairs items, bool silent) {
  if (silent) return TensorNameProgress(std::move(items));
  return TensorNameProgress(std::make_unique<TensorNameProgress::Bar>(
      std::ranges::owning_view<TensorNameProgress::Pairs>(std::move(items))));
}

}  // namespace corrin_core
