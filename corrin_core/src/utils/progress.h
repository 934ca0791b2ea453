// Load progress: one multi-bar display per model construction, one bar per
// loop over a model's repeated layers and one per weight file read. Silent
// loads raise a process-wide counter; displays and layer bars created while it
// is non-zero are hidden (decided once, at creation).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "progress/fennix.h"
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

// The (name in file, key) pairs of one weight file, with an iterator bar of
// their own unless the caller asked for silence. Taking a pair advances the
// bar; the bar finishes when this is dropped.
class TensorNameProgress {
 public:
  using Pair = std::pair<std::string, std::string>;
  using Pairs = std::vector<Pair>;
  using Bar = progress::Fennix<std::ranges::owning_view<Pairs>>;

  explicit TensorNameProgress(Pairs items) : plain_(std::move(items)) {}
  explicit TensorNameProgress(std::unique_ptr<Bar> bar) : bar_(std::move(bar)) {}
  TensorNameProgress(TensorNameProgress&&) = default;
  TensorNameProgress& operator=(TensorNameProgress&&) = default;

  // The next pair (none at the end); the caller may move out of it.
  Pair* next() {
    if (bar_) return bar_->next();
    return pos_ < plain_.size() ? &plain_[pos_++] : nullptr;
  }
  bool has_bar() const { return bar_ != nullptr; }

  class iterator {
   public:
    Pair& operator*() const { return *cur_; }
    iterator& operator++() {
      cur_ = owner_->next();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return cur_ == nullptr; }

   private:
    friend class TensorNameProgress;
    iterator(TensorNameProgress* owner, Pair* cur) : owner_(owner), cur_(cur) {}
    TensorNameProgress* owner_;
    Pair* cur_;
  };
  iterator begin() { return iterator(this, next()); }
  std::default_sentinel_t end() const { return {}; }

 private:
  Pairs plain_;
  std::size_t pos_ = 0;
  std::unique_ptr<Bar> bar_;
};

// File bars follow the caller's silent flag only, not the counter; they draw
// on standard error through the iterator bars.
TensorNameProgress with_progress(TensorNameProgress::Pairs items, bool silent);

}  // namespace corrin_core
