// Iterator progress bars on standard error. Wrapping a loop's range with
// `fennix` registers a bar in one process-wide list and draws it; taking items
// advances it (redrawing at most 24 times a second); destroying the wrapper
// finishes it. Every listed bar, from any thread, is redrawn together as one
// block of terminal lines, the oldest bar on top.
//
// The clock, the terminal size and the output stream come from a replaceable
// `Environment`, so the drawing can be checked without a terminal or a timer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace progress {

// Wall-clock time; the epoch itself stands for "never".
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// What went wrong while drawing; shown as its message on standard error.
struct Error {
  std::string message;
};

template <class T>
using Result = tl::expected<T, Error>;

namespace style {

enum class Kind { Digits, Blocks, Bubbles, Chomper, Custom };

// The glyphs of a bar: each cell fills through the pattern characters, the
// last one being the full cell.
class Style {
 public:
  static Style digits();
  static Style blocks();
  static Style bubbles();
  static Style chomper();
  // A caller's pattern (UTF-8, one glyph per character); none when empty.
  static std::optional<Style> custom(std::string_view pattern);

  Kind kind() const { return kind_; }
  // One entry per character of the pattern.
  const std::vector<std::string>& glyphs() const { return glyphs_; }

 private:
  Style(Kind kind, std::string_view pattern);
  Kind kind_;
  std::vector<std::string> glyphs_;
};

}  // namespace style

enum class Colour { None, Red, Green, Yellow, Blue, Magenta, Cyan };

// Display settings of one bar; the defaults are what every bar registered by
// `fennix` uses.
struct Config {
  std::optional<uint64_t> width;           // line width; absent: the terminal's
  std::string unit = "it";                 // after counts and rates
  std::optional<std::string> description;  // written first, followed by ": "
  style::Style style = style::Style::blocks();
  double smoothing = 0.3;                  // weight of the newest rate sample
  bool clear_on_finish = false;            // erase the line instead of leaving it
  Colour colour = Colour::None;            // of the bar glyphs
};

// The live state of one bar.
struct Info {
  Config config;
  std::optional<double> rate;  // smoothed items per second
  std::optional<uint64_t> total;
  WallTime started{};
  WallTime last_update{};  // the epoch until the first update
  uint64_t count = 0;

  // Applies `n` new items taken by `now`. The first update only stamps the
  // time; a clock that did not move forward gives no rate sample.
  void update(WallTime now, uint64_t n);
  // The bar's line at `now`; fails when `now` is before `started`. Without a
  // configured width the environment's terminal width is used.
  Result<std::string> format(WallTime now) const;
};

struct TerminalSize {
  uint16_t columns = 80;
  uint16_t rows = 24;
};

// What drawing needs of the outside world.
struct Environment {
  std::function<WallTime()> now;
  // The size of the terminal behind the output; none when it cannot be read.
  std::function<std::optional<TerminalSize>()> size;
  std::ostream* out = nullptr;  // standard error
};

// Wall clock, the size of the terminal on standard error, standard error.
Environment default_environment();
// Replaces the process-wide environment and gives back the one before.
Environment set_environment(Environment env);

// A duration as "MM:SS" below an hour, "HH:MM:SS" from then on (hours not
// wrapped); fractions are cut off, negative or not-a-number is 0.
std::string time_text(double seconds);

// The glyphs of a bar of `width` columns filled to `ratio` (0..1, not-a-number
// counts as 0).
std::string bar_text(const style::Style& style, double ratio, uint64_t width);

// Redraws every listed bar as one block on the environment's output.
Result<void> refresh();

namespace detail {
uint64_t register_bar(uint64_t total, Config config);
// Applies the pending items when the refresh time has come, then redraws.
void advance(uint64_t id, uint64_t& pending, WallTime& next_refresh);
void finish(uint64_t id, uint64_t pending);
}  // namespace detail

// A range whose items are taken one by one while its bar advances. The wrapper
// refers into the range it owns, so it stays where it was made; hold it in a
// `std::unique_ptr` to hand it on.
template <std::ranges::sized_range R>
class Fennix {
 public:
  using reference = std::ranges::range_reference_t<R>;
  using value_type = std::remove_reference_t<reference>;
  static_assert(std::is_lvalue_reference_v<reference>,
                "the wrapped range must hand out its elements by reference");

  explicit Fennix(R range, Config config = Config{})
      : range_(std::move(range)),
        it_(std::ranges::begin(range_)),
        id_(detail::register_bar(static_cast<uint64_t>(std::ranges::size(range_)),
                                 std::move(config))) {}
  Fennix(const Fennix&) = delete;
  Fennix& operator=(const Fennix&) = delete;
  ~Fennix() { detail::finish(id_, pending_); }

  // The next item (none at the end). Costs a counter increment; the clock is
  // read only once enough items are pending.
  value_type* next() {
    if (it_ == std::ranges::end(range_)) return nullptr;
    value_type* item = std::addressof(*it_);
    ++it_;
    ++pending_;
    if (pending_ < kMinItems) return item;
    detail::advance(id_, pending_, next_refresh_);
    return item;
  }

  // Items not taken yet.
  std::size_t remaining() {
    return static_cast<std::size_t>(std::ranges::distance(it_, std::ranges::end(range_)));
  }
  uint64_t id() const { return id_; }

  // Single-pass iteration for range-for loops.
  class iterator {
   public:
    using value_type = Fennix::value_type;
    using difference_type = std::ptrdiff_t;
    value_type& operator*() const { return *cur_; }
    iterator& operator++() {
      cur_ = owner_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return cur_ == nullptr; }

   private:
    friend class Fennix;
    iterator(Fennix* owner, value_type* cur) : owner_(owner), cur_(cur) {}
    Fennix* owner_;
    value_type* cur_;
  };
  iterator begin() { return iterator(this, next()); }
  std::default_sentinel_t end() const { return {}; }

 private:
  static constexpr uint64_t kMinItems = 1;

  R range_;
  std::ranges::iterator_t<R> it_;
  uint64_t id_;
  uint64_t pending_ = 0;
  WallTime next_refresh_{};  // the epoch: the first item always updates
};

// Wraps `range` (taken over, or a view of the caller's) and shows its bar with
// the default settings, or with the caller's own.
template <std::ranges::sized_range R>
Fennix<std::views::all_t<R>> fennix(R&& range, Config config = Config{}) {
  return Fennix<std::views::all_t<R>>(std::views::all(std::forward<R>(range)), std::move(config));
}

}  // namespace progress
