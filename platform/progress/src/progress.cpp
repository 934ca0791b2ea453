#include "progress/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <ostream>

namespace progress {
namespace {

constexpr auto kRedrawInterval = std::chrono::microseconds(41667);  // 24 per second

std::string_view colour_code(std::string_view name) {
  if (name == "black") return "30";
  if (name == "red") return "31";
  if (name == "green") return "32";
  if (name == "yellow") return "33";
  if (name == "blue") return "34";
  if (name == "magenta") return "35";
  if (name == "cyan") return "36";
  if (name == "white") return "37";
  return {};
}

std::string two_digits(uint64_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

struct BarState {
  uint64_t pos, len;
  std::string_view msg, prefix;
  std::chrono::seconds elapsed;
  std::optional<std::chrono::seconds> eta;
};

// {bar:40.red/magenta} -> bar glyphs, optionally coloured.
std::string render_bar(std::string_view spec, const BarState& st, std::string_view chars,
                       bool colours) {
  std::size_t width = 20;
  std::string_view fg, bg;
  if (auto colon = spec.find(':'); colon != std::string_view::npos) {
    std::string_view rest = spec.substr(colon + 1);
    std::string_view w = rest.substr(0, rest.find('.'));
    if (!w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }))
      width = std::min<std::size_t>(std::stoul(std::string(w)), 1000);
    if (auto dot = rest.find('.'); dot != std::string_view::npos) {
      std::string_view cols = rest.substr(dot + 1);
      auto slash = cols.find('/');
      fg = cols.substr(0, slash);
      if (slash != std::string_view::npos) bg = cols.substr(slash + 1);
    }
  }
  char fill = chars.size() > 0 ? chars[0] : '#';
  char head = chars.size() > 1 ? chars[1] : fill;
  char empty = chars.size() > 2 ? chars[2] : ' ';
  std::size_t filled = st.len == 0 ? 0 : static_cast<std::size_t>(
      std::min<long double>(1.0L, static_cast<long double>(st.pos) / st.len) * width);
  std::string out;
  std::string_view fg_code = colour_code(fg), bg_code = colour_code(bg);
  auto open = [&](std::string_view code) {
    if (colours && !code.empty()) out += "\x1b[" + std::string(code) + "m";
  };
  auto close = [&](std::string_view code) {
    if (colours && !code.empty()) out += "\x1b[0m";
  };
  open(fg_code);
  out.append(filled, fill);
  close(fg_code);
  std::size_t rest = width - filled;
  open(bg_code);
  if (rest > 0) {
    out += head;
    out.append(rest - 1, empty);
  }
  close(bg_code);
  return out;
}

std::string render_template(std::string_view tpl, const BarState& st, std::string_view chars,
                            bool colours) {
  std::string out;
  std::size_t i = 0;
  while (i < tpl.size()) {
    std::size_t open = tpl.find('{', i);
    if (open == std::string_view::npos) {
      out.append(tpl.substr(i));
      break;
    }
    out.append(tpl.substr(i, open - i));
    std::size_t close = tpl.find('}', open);
    if (close == std::string_view::npos) {
      out.append(tpl.substr(open));
      break;
    }
    std::string_view key = tpl.substr(open + 1, close - open - 1);
    std::string_view name = key.substr(0, key.find(':'));
    if (name == "msg" || name == "wide_msg") {
      out += st.msg;
    } else if (name == "prefix") {
      out += st.prefix;
    } else if (name == "pos") {
      out += std::to_string(st.pos);
    } else if (name == "len") {
      out += std::to_string(st.len);
    } else if (name == "percent") {
      out += std::to_string(st.len == 0 ? 0 : std::min<uint64_t>(100, st.pos * 100 / st.len));
    } else if (name == "elapsed_precise") {
      out += format_precise(st.elapsed);
    } else if (name == "elapsed") {
      out += format_compact(st.elapsed);
    } else if (name == "eta") {
      out += st.eta ? format_compact(*st.eta) : std::string("?");
    } else if (name == "bar" || name == "wide_bar") {
      out += render_bar(key, st, chars, colours);
    } else {
      out.append(tpl.substr(open, close - open + 1));
    }
    i = close + 1;
  }
  return out;
}

}  // namespace

std::string format_precise(std::chrono::seconds s) {
  uint64_t v = s.count() < 0 ? 0 : static_cast<uint64_t>(s.count());
  return two_digits(v / 3600) + ":" + two_digits(v / 60 % 60) + ":" + two_digits(v % 60);
}

std::string format_compact(std::chrono::seconds s) {
  uint64_t v = s.count() < 0 ? 0 : static_cast<uint64_t>(s.count());
  if (v >= 3600) return std::to_string(v / 3600) + "h" + std::to_string(v / 60 % 60) + "m";
  if (v >= 60) return std::to_string(v / 60) + "m" + std::to_string(v % 60) + "s";
  return std::to_string(v) + "s";
}

DrawTarget DrawTarget::stderr_target() {
  return DrawTarget{&std::cerr, ::isatty(STDERR_FILENO) == 1, 80};
}

// ---- Bar ----

Bar::Bar(uint64_t length, DrawTarget target)
    : length_(length), started_(Clock::now()), own_target_(target) {}

std::shared_ptr<Bar> Bar::create(uint64_t length, DrawTarget target) {
  return std::shared_ptr<Bar>(new Bar(length, target));
}

void Bar::set_style(Style style) {
  std::lock_guard lock(mu_);
  style_ = std::move(style);
}
void Bar::set_message(std::string msg) {
  std::lock_guard lock(mu_);
  msg_ = std::move(msg);
}
void Bar::set_prefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}
void Bar::set_draw_target(DrawTarget target) {
  std::lock_guard lock(mu_);
  own_target_ = target;
}
void Bar::set_hidden(bool hidden) {
  std::lock_guard lock(mu_);
  hidden_ = hidden;
}
bool Bar::is_hidden() const {
  std::lock_guard lock(mu_);
  return hidden_;
}
uint64_t Bar::position() const {
  std::lock_guard lock(mu_);
  return pos_;
}
uint64_t Bar::length() const {
  std::lock_guard lock(mu_);
  return length_;
}
bool Bar::is_finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void Bar::inc(uint64_t n) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    pos_ += n;
  }
  draw(false);
}

void Bar::finish() {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    pos_ = std::max(pos_, length_);
  }
  draw(true);
}

std::string Bar::render(Clock::time_point now, bool colours) const {
  std::lock_guard lock(mu_);
  BarState st{pos_, length_, msg_, prefix_,
              std::chrono::duration_cast<std::chrono::seconds>(now - started_), std::nullopt};
  if (pos_ >= length_) {
    st.eta = std::chrono::seconds(0);
  } else if (pos_ > 0) {
    auto per_item = (now - started_) / pos_;
    st.eta = std::chrono::duration_cast<std::chrono::seconds>(per_item * (length_ - pos_));
  }
  return render_template(style_.template_text, st, style_.progress_chars, colours);
}

void Bar::draw(bool final_state) {
  if (is_hidden()) return;
  if (auto display = display_.lock()) {
    display->draw(this, final_state);
    return;
  }
  DrawTarget target;
  {
    std::lock_guard lock(mu_);
    target = own_target_;
  }
  if (target.is_hidden()) return;
  // A bar on its own: one terminal row rewritten in place, or plain lines.
  auto now = Clock::now();
  if (target.terminal) {
    {
      // Intermediate states redraw at most 24 times a second.
      std::lock_guard lock(mu_);
      if (!final_state && pos_ > 0 && now - last_draw_ < kRedrawInterval) return;
      last_draw_ = now;
    }
    *target.stream << "\r\x1b[2K" << render(now, true);
    if (final_state) *target.stream << '\n';
  } else {
    int quarter;
    {
      std::lock_guard lock(mu_);
      quarter = length_ == 0 ? (final_state ? 4 : 0) : static_cast<int>(std::min<uint64_t>(4, pos_ * 4 / length_));
      if (quarter <= last_quarter_) return;
      last_quarter_ = quarter;
    }
    *target.stream << render(now, false) << '\n';
  }
  target.stream->flush();
}

// ---- MultiProgress ----

std::shared_ptr<MultiProgress> MultiProgress::create(DrawTarget target) {
  return std::shared_ptr<MultiProgress>(new MultiProgress(target));
}

void MultiProgress::set_draw_target(DrawTarget target) {
  std::lock_guard lock(mu_);
  target_ = target;
}

bool MultiProgress::is_hidden() const {
  std::lock_guard lock(mu_);
  return target_.is_hidden();
}

std::shared_ptr<Bar> MultiProgress::add(std::shared_ptr<Bar> bar) {
  {
    std::lock_guard lock(mu_);
    bars_.push_back(bar);
  }
  {
    std::lock_guard lock(bar->mu_);
    bar->display_ = weak_from_this();
  }
  draw(bar.get(), false);
  return bar;
}

void MultiProgress::draw(const Bar* changed, bool final_state) {
  std::lock_guard lock(mu_);
  if (target_.is_hidden()) return;
  auto now = Clock::now();
  std::ostream& out = *target_.stream;
  if (!target_.terminal) {
    if (changed == nullptr || changed->is_hidden()) return;
    Bar* bar = const_cast<Bar*>(changed);
    {
      std::lock_guard bar_lock(bar->mu_);
      int quarter = bar->length_ == 0 ? (final_state ? 4 : 0)
                                      : static_cast<int>(std::min<uint64_t>(4, bar->pos_ * 4 / bar->length_));
      if (quarter <= bar->last_quarter_) return;
      bar->last_quarter_ = quarter;
    }
    out << bar->render(now, false) << '\n';
    out.flush();
    return;
  }

  // Terminal: throttle intermediate redraws; first and final states always draw.
  bool first_draw = changed != nullptr && changed->position() == 0;
  if (!final_state && !first_draw && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;

  std::vector<std::shared_ptr<Bar>> live;
  for (auto& w : bars_)
    if (auto b = w.lock(); b && !b->is_hidden()) live.push_back(std::move(b));
  if (live.empty() && drawn_rows_ == 0) return;
  std::string block = "\x1b[?25l";
  if (drawn_rows_ > 0) {
    block += "\r";
    if (drawn_rows_ > 1) block += "\x1b[" + std::to_string(drawn_rows_ - 1) + "A";
  }
  for (std::size_t i = 0; i < live.size(); ++i) {
    block += "\x1b[2K" + live[i]->render(now, true);
    if (i + 1 < live.size()) block += '\n';
  }
  if (live.size() < drawn_rows_) block += "\x1b[J";
  block += "\x1b[?25h";
  drawn_rows_ = live.size();
  bool all_done = !live.empty() && std::all_of(live.begin(), live.end(),
                                               [](const auto& b) { return b->is_finished(); });
  if (all_done) {
    // Leave the finished block on screen and start a fresh one below it.
    block += '\n';
    drawn_rows_ = 0;
    bars_.clear();
  }
  out << block;
  out.flush();
}

}  // namespace progress
