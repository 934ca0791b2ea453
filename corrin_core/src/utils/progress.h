// Load progress: one multi-bar display per model construction, one bar per
// loop over a model's repeated layers and one per weight file read. Silent
// loads raise a process-wide counter; displays and layer bars created while it
// is non-zero are hidden (decided once, at creation).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "progress/progress.h"

namespace corrin_core {

// The number of silent loads in progress.
std::atomic<std::size_t>& progress_suppress_count();

// Raises the counter for its lifetime: every way out of a load lowers it again.
class SilentLoadGuard {
 public:
  SilentLoadGuard() { progress_suppress_count().fetch_add(1); }
  ~SilentLoadGuard() { progress_suppress_count().fetch_sub(1); }
  SilentLoadGuard(const SilentLoadGuard&) = delete;
  SilentLoadGuard& operator=(const SilentLoadGuard&) = delete;
};

// A new display on standard error, hidden while a silent load runs. `target`
// replaces standard error (tests).
std::shared_ptr<progress::MultiProgress> new_multi_progress(
    progress::DrawTarget target = progress::DrawTarget::stderr_target());

enum class BarColour : char { Blue = 'b', Green = 'g' };

// The template of a layer bar: "{msg}: [{elapsed_precise}] [{bar:40.C/C}] {pos}/{len} ({eta})".
std::string layer_bar_template(std::string_view message, BarColour colour);

// The iteration over a layer range; yields start..end-1 and advances the bar by
// one for every value yielded. The bar is finished when the range is dropped.
template <class T>
class LayerProgress {
 public:
  class iterator {
   public:
    T operator*() const { return v_; }
    iterator& operator++() {
      ++v_;
      if (v_ < end_) bar_->inc();
      return *this;
    }
    bool operator!=(const iterator& o) const { return v_ != o.v_; }

   private:
    friend class LayerProgress;
    iterator(T v, T end, progress::Bar* bar) : v_(v), end_(end), bar_(bar) {}
    T v_, end_;
    progress::Bar* bar_;
  };

  LayerProgress(T start, T end, std::shared_ptr<progress::Bar> bar)
      : start_(start), end_(end < start ? start : end), bar_(std::move(bar)) {}
  LayerProgress(LayerProgress&&) = default;
  ~LayerProgress() {
    if (bar_) bar_->finish();
  }

  iterator begin() {
    if (start_ < end_) bar_->inc();
    return iterator(start_, end_, bar_.get());
  }
  iterator end() { return iterator(end_, end_, bar_.get()); }
  const progress::Bar& bar() const { return *bar_; }

 private:
  T start_, end_;
  std::shared_ptr<progress::Bar> bar_;
};

// A loop over [start, end) of layer indices shown as one bar in `display`.
template <class T, BarColour Colour = BarColour::Blue>
struct NiceProgressBar {
  T start;
  T end;
  std::string_view message;
  std::shared_ptr<progress::MultiProgress> display;

  // Creates, styles and registers the bar (hidden while a silent load runs).
  LayerProgress<T> into_iter() && {
    uint64_t len = end > start ? static_cast<uint64_t>(end - start) : 0;
    auto bar = progress::Bar::create(len);
    if (progress_suppress_count().load() != 0) bar->set_hidden(true);
    bar->set_style(progress::Style()
                       .with_template(layer_bar_template(message, Colour))
                       .with_progress_chars("#>-"));
    display->add(bar);
    return LayerProgress<T>(start, end, std::move(bar));
  }
};

// The (name in file, key) pairs of one weight file, with a bar of their own
// unless the caller asked for silence. Iterating advances the bar.
class TensorNameProgress {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  class iterator {
   public:
    const std::pair<std::string, std::string>& operator*() const { return (*items_)[i_]; }
    iterator& operator++() {
      ++i_;
      if (bar_ && i_ < items_->size()) bar_->inc();
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    friend class TensorNameProgress;
    iterator(const Pairs* items, std::size_t i, progress::Bar* bar)
        : items_(items), i_(i), bar_(bar) {}
    const Pairs* items_;
    std::size_t i_;
    progress::Bar* bar_;
  };

  TensorNameProgress(Pairs items, std::shared_ptr<progress::Bar> bar)
      : items_(std::move(items)), bar_(std::move(bar)) {}
  TensorNameProgress(TensorNameProgress&&) = default;
  ~TensorNameProgress() {
    if (bar_) bar_->finish();
  }
  iterator begin() {
    if (bar_ && !items_.empty()) bar_->inc();
    return iterator(&items_, 0, bar_.get());
  }
  iterator end() { return iterator(&items_, items_.size(), bar_.get()); }
  bool has_bar() const { return bar_ != nullptr; }

 private:
  Pairs items_;
  std::shared_ptr<progress::Bar> bar_;
};

// File bars follow the caller's silent flag only, not the counter.
TensorNameProgress with_progress(TensorNameProgress::Pairs items, bool silent,
                                 progress::DrawTarget target = progress::DrawTarget::stderr_target());

// Installs the engine's log levels from a filter ("warn,corrin_core=info")
// once per process; later calls change nothing. A filter the log facility
// cannot read is dropped silently.
void initialize_logging_with_filter(std::string filter);

}  // namespace corrin_core
