// Progress bars of our own: one or more bars stacked in a display and drawn on
// a text stream (standard error by default). On a terminal the block of bars is
// redrawn in place with ECMA-48 cursor sequences; on anything else (a pipe, a
// log file) each bar prints a plain line when it starts, at every quarter of
// its length and when it finishes, so logs stay readable.
//
// Thread safety: bars and displays may be advanced from any thread; a display
// serialises its drawing with one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace progress {

// Where a display draws. `stream` must outlive every display using it.
struct DrawTarget {
  std::ostream* stream = nullptr;  // nullptr: hidden, nothing is written
  bool terminal = false;           // redraw in place (true) or plain lines (false)
  std::size_t columns = 80;        // line width used to clear a terminal row

  static DrawTarget hidden() { return {}; }
  // Standard error, a terminal when isatty(2) says so.
  static DrawTarget stderr_target();
  bool is_hidden() const { return stream == nullptr; }
};

// A line template with the keys {prefix}, {msg}, {pos}, {len}, {percent},
// {elapsed_precise} (HH:MM:SS), {elapsed} (e.g. 3s), {eta} (e.g. 12s) and
// {bar:WIDTH.FG/BG} (BG optional; colours red, green, yellow, blue, magenta,
// cyan, white, black). Text outside braces is copied; an unknown key is copied
// as written, so a template is never invalid.
struct Style {
  std::string template_text = "{msg} [{elapsed_precise}] [{bar:40}] {pos}/{len} ({eta})";
  std::string progress_chars = "#>-";  // filled, head, empty (one byte each)

  Style& with_template(std::string t) {
    template_text = std::move(t);
    return *this;
  }
  Style& with_progress_chars(std::string c) {
    progress_chars = std::move(c);
    return *this;
  }
};

using Clock = std::chrono::steady_clock;

class MultiProgress;

// One bar. Shared: the display keeps a reference, and so does whoever advances it.
class Bar : public std::enable_shared_from_this<Bar> {
 public:
  // A bar that is not in a display draws on its own target (hidden by default).
  static std::shared_ptr<Bar> create(uint64_t length, DrawTarget target = DrawTarget::hidden());

  void set_style(Style style);
  void set_message(std::string msg);
  void set_prefix(std::string prefix);
  void set_draw_target(DrawTarget target);  // only for a bar outside a display
  // A hidden bar is never drawn, also not through a visible display.
  void set_hidden(bool hidden);
  bool is_hidden() const;

  void inc(uint64_t n = 1);
  // Marks the bar complete (position set to length when below it) and draws
  // its final state.
  void finish();

  uint64_t position() const;
  uint64_t length() const;
  bool is_finished() const;

  // The bar's line at time `now`, without colours when `colours` is false.
  std::string render(Clock::time_point now, bool colours) const;

 private:
  friend class MultiProgress;
  Bar(uint64_t length, DrawTarget target);
  void draw(bool final_state);

  mutable std::mutex mu_;
  uint64_t length_;
  uint64_t pos_ = 0;
  bool finished_ = false;
  bool hidden_ = false;
  Style style_;
  std::string msg_;
  std::string prefix_;
  Clock::time_point started_;
  int last_quarter_ = -1;  // plain-line mode: the last quarter printed
  Clock::time_point last_draw_{};  // terminal mode on its own target
  DrawTarget own_target_;
  std::weak_ptr<MultiProgress> display_;
};

// A display of stacked bars drawn together, the oldest on top.
class MultiProgress : public std::enable_shared_from_this<MultiProgress> {
 public:
  static std::shared_ptr<MultiProgress> create(DrawTarget target = DrawTarget::stderr_target());

  void set_draw_target(DrawTarget target);
  bool is_hidden() const;
  // Adds the bar (which then draws through this display) and draws.
  std::shared_ptr<Bar> add(std::shared_ptr<Bar> bar);
  // Redraws every bar (terminal mode); plain mode prints only for `changed`.
  void draw(const Bar* changed, bool final_state);

 private:
  explicit MultiProgress(DrawTarget target) : target_(target) {}
  mutable std::mutex mu_;
  DrawTarget target_;
  std::vector<std::weak_ptr<Bar>> bars_;
  std::size_t drawn_rows_ = 0;  // terminal mode: rows of the last block
  Clock::time_point last_draw_{};
};

// "HH:MM:SS" (hours not wrapped) and a compact duration ("0s", "1m5s", "2h3m").
std::string format_precise(std::chrono::seconds s);
std::string format_compact(std::chrono::seconds s);

}  // namespace progress
