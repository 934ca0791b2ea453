#include "progress/fennix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace progress {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kFull = "\u2588";
const std::string kHalf = "\u258C";

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

WallTime at(double secs) {
  return WallTime(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(secs)));
}

// Every drawing goes to `out`, at the time the test sets, on a terminal of the
// test's size.
class FennixTest : public testing::Test {
 protected:
  void SetUp() override {
    before_ = set_environment(Environment{[this] { return now_.load(); },
                                          [this] { return size_; }, &out_});
  }
  void TearDown() override { set_environment(before_); }

  std::string take() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }

  std::atomic<WallTime> now_{at(1000)};
  std::optional<TerminalSize> size_ = TerminalSize{80, 24};
  std::ostringstream out_;
  Environment before_;
};

Info bar_of(uint64_t count, std::optional<uint64_t> total, std::optional<double> rate) {
  Info info;
  info.config.width = 80;
  info.total = total;
  info.count = count;
  info.rate = rate;
  info.started = at(1000);
  return info;
}

std::string line_of(const Info& info, WallTime now) {
  auto r = info.format(now);
  if (!r) {
    ADD_FAILURE() << r.error().message;
    return {};
  }
  return *r;
}

TEST(FennixText, TimeTexts) {
  const std::pair<double, const char*> cases[] = {
      {0, "00:00"},          {59.9, "00:59"},       {65, "01:05"},     {3599, "59:59"},
      {3600, "01:00:00"},    {360000, "100:00:00"}, {-5, "00:00"},     {NAN, "00:00"},
      {86400 + 61, "24:01:01"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(time_text(secs), text) << secs;
}

TEST(FennixText, LinesWithAndWithoutABar) {
  const WallTime now = at(1001.2);
  // 13 full cells, the half block (step 4 of 8), then blanks: 45 columns.
  EXPECT_EQ(line_of(bar_of(3, 10, 2.5), now),
            " 30%|" + repeat(kFull, 13) + kHalf + std::string(31, ' ') +
                "| 3/10 [00:01<00:02, 2.50it/s]");
  EXPECT_EQ(line_of(bar_of(0, 10, std::nullopt), now),
            "  0%|" + std::string(52, ' ') + "| 0/10 [00:01<?, ?it/s]");
  const std::string done_tail = "| 10/10 [00:01<00:00, 2.00it/s]";
  EXPECT_EQ(line_of(bar_of(10, 10, 2.0), now),
            "100%|" + repeat(kFull, 80 - 5 - done_tail.size()) + done_tail);
  const std::string empty_tail = "| 0/0 [00:00<?, ?it/s]";
  EXPECT_EQ(line_of(bar_of(0, 0, std::nullopt), at(1000)),
            "  0%|" + std::string(80 - 5 - empty_tail.size(), ' ') + empty_tail);
  // Past its total, or without one, the line has no bar.
  EXPECT_EQ(line_of(bar_of(7, std::nullopt, 3.0), at(1065)), "7it [01:05, 3.00it/s]");
  EXPECT_EQ(line_of(bar_of(7, 5, 3.0), at(1065)), "7it [01:05, 3.00it/s]");
}

TEST(FennixText, DescriptionColourAndUnit) {
  Info info = bar_of(5, 10, std::nullopt);
  info.config.description = "Loading";
  info.config.unit = "tensors";
  info.config.colour = Colour::Red;
  info.config.width = 60;
  const std::string tail = "| 5/10 [00:00<?, ?tensors/s]";
  const std::string head = "Loading:  50%|";
  const std::size_t w = 60 - head.size() - tail.size();
  EXPECT_EQ(line_of(info, at(1000)),
            head + "\x1b[31m" + repeat(kFull, w / 2) + " " + std::string(w - w / 2 - 1, ' ') +
                "\x1b[0m" + tail);
  // A head and tail wider than the line leave no room for the bar.
  info.config.width = 10;
  info.config.colour = Colour::None;
  EXPECT_EQ(line_of(info, at(1000)), head + tail);
}

TEST(FennixText, FormatFailsBeforeTheStart) {
  auto r = bar_of(1, 10, std::nullopt).format(at(999));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message.empty());
}

TEST(FennixText, BarGlyphsPerStyle) {
  struct Case {
    style::Style style;
    double ratio;
    uint64_t width;
    std::string text;
  };
  const Case cases[] = {
      {style::Style::digits(), 0.5, 4, "##0 "},
      {style::Style::digits(), 0.3, 4, "#2  "},
      {style::Style::digits(), 1.0, 3, "###"},
      {style::Style::bubbles(), 0.5, 3, "*O "},
      {style::Style::blocks(), 0.0, 2, "  "},
      {style::Style::blocks(), NAN, 2, "  "},
      {style::Style::blocks(), 1.0, 0, ""},
      {*style::Style::custom("ab"), 1.0, 3, "bbb"},
      {*style::Style::custom("\u00b7\u2022"), 0.5, 2, "\u2022\u00b7"},
      // 12 eaten cells, the mouth, then the pellets every third column.
      {style::Style::chomper(), 0.5, 30, std::string(12, '-') + "Co  o  o  o  o  o "},
      {style::Style::chomper(), 1.0, 30, std::string(24, '-')},
      {style::Style::chomper(), 0.0, 9, "Co  o  o "},
      {style::Style::chomper(), 0.5, 5, "     "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bar_text(c.style, c.ratio, c.width), c.text) << c.ratio << " " << c.width;
  EXPECT_FALSE(style::Style::custom("").has_value());
  EXPECT_EQ(style::Style::blocks().glyphs().size(), 9u);
  EXPECT_EQ(style::Style::digits().glyphs().size(), 11u);
}

TEST(FennixRate, FirstUpdateStampsThenSamplesAreSmoothed) {
  Info info;
  info.update(at(10), 1);
  EXPECT_FALSE(info.rate.has_value());
  EXPECT_EQ(info.count, 1u);
  info.update(at(10.5), 2);
  ASSERT_TRUE(info.rate.has_value());
  EXPECT_DOUBLE_EQ(*info.rate, 4.0);
  info.update(at(11.5), 1);
  EXPECT_DOUBLE_EQ(*info.rate, 0.3 * 1.0 + 0.7 * 4.0);
  // A clock that did not move forward counts the items but takes no sample.
  info.update(at(11.5), 5);
  info.update(at(11.0), 5);
  EXPECT_DOUBLE_EQ(*info.rate, 3.1);
  EXPECT_EQ(info.count, 14u);
}

TEST_F(FennixTest, ItemsAdvanceTheBarAtMost24TimesASecond) {
  std::vector<int> layers{1, 2, 3};
  {
    auto bar = fennix(layers);
    std::string first = take();
    // Hidden cursor, column 1, the padded line, the cursor shown again.
    const std::string tail = "| 0/3 [00:00<?, ?it/s]";
    EXPECT_EQ(first, "\x1b[?25l\x1b[1G" + std::string("  0%|") +
                         std::string(80 - 5 - tail.size(), ' ') + tail + "\x1b[?25h");
    EXPECT_EQ(bar.remaining(), 3u);

    int* item = bar.next();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item, &layers[0]);  // a view of the caller's elements
    EXPECT_NE(take().find("| 1/3 [00:00<?, ?it/s]"), std::string::npos);

    now_ = now_.load() + milliseconds(20);
    EXPECT_EQ(*bar.next(), 2);
    EXPECT_EQ(take(), "");  // too soon to redraw

    now_ = now_.load() + milliseconds(30);
    EXPECT_EQ(*bar.next(), 3);
    // Two items in 50 ms.
    EXPECT_NE(take().find("| 3/3 [00:00<00:00, 40.00it/s]"), std::string::npos);
    EXPECT_EQ(bar.next(), nullptr);
    EXPECT_EQ(take(), "");
  }
  // Finishing leaves the final line on screen, then redraws the (empty) rest.
  EXPECT_EQ(take(), "\x1b[1G100%|" + repeat(kFull, 80 - 5 - 30) +
                        "| 3/3 [00:00<00:00, 40.00it/s]\n");
}

TEST_F(FennixTest, PendingItemsAreAppliedWhenTheWrapperEnds) {
  std::vector<std::string> names{"a", "b", "c", "d"};
  std::vector<std::string> seen;
  {
    auto bar = fennix(std::move(names));  // consumed
    for (std::string& name : bar) seen.push_back(std::move(name));
    take();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_NE(take().find("| 4/4 ["), std::string::npos);
}

TEST_F(FennixTest, BarsStackInCreationOrder) {
  std::vector<int> a{1}, b{1, 2}, c{1, 2, 3};
  auto first = fennix(a);
  auto second = fennix(b);
  EXPECT_NE(take().find("\x1b[1A"), std::string::npos);
  auto third = fennix(c);
  std::string block = take();
  const auto p1 = block.find("| 0/1 ["), p2 = block.find("| 0/2 ["), p3 = block.find("| 0/3 [");
  ASSERT_NE(p3, std::string::npos);
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
  EXPECT_NE(block.find("\x1b[2A\x1b[?25h"), std::string::npos);
  EXPECT_EQ(block.find("more hidden"), std::string::npos);
}

TEST_F(FennixTest, ASingleBarMovesNoRows) {
  std::vector<int> a{1};
  auto only = fennix(a);
  EXPECT_EQ(take().find("A"), std::string::npos);
}

TEST_F(FennixTest, BarsBeyondTheTerminalAreHidden) {
  size_ = TerminalSize{80, 4};
  std::vector<std::vector<int>> ranges(4, std::vector<int>{1});
  std::vector<std::unique_ptr<Fennix<std::ranges::ref_view<std::vector<int>>>>> bars;
  for (std::size_t i = 0; i < 3; ++i)
    bars.push_back(std::make_unique<Fennix<std::ranges::ref_view<std::vector<int>>>>(
        std::ranges::ref_view(ranges[i])));
  std::string three = take();
  EXPECT_EQ(three.find("more hidden"), std::string::npos);
  bars.push_back(std::make_unique<Fennix<std::ranges::ref_view<std::vector<int>>>>(
      std::ranges::ref_view(ranges[3])));
  std::string four = take();
  // Three rows of bars, then the notice on the fourth.
  std::size_t lines = 0;
  for (std::size_t p = 0; (p = four.find("| 0/1 [", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 3u);
  EXPECT_NE(four.find("\x1b[J ... (more hidden) ...\x1b[1G\x1b[3A\x1b[?25h"), std::string::npos);
  // More bars hidden: the cursor still goes up over the four lines on screen.
  for (std::size_t i = 0; i < 3; ++i)
    bars.push_back(std::make_unique<Fennix<std::ranges::ref_view<std::vector<int>>>>(
        std::ranges::ref_view(ranges[3])));
  std::string seven = take();
  EXPECT_NE(seven.rfind("(more hidden) ...\x1b[1G\x1b[3A\x1b[?25h"), std::string::npos);
  EXPECT_EQ(seven.find("\x1b[6A"), std::string::npos);
}

TEST_F(FennixTest, UnreadableTerminalCountsAs80By24) {
  size_ = std::nullopt;
  Info info = bar_of(0, 10, std::nullopt);
  info.config.width.reset();
  EXPECT_EQ(line_of(info, at(1000)).size(), 80u);
  size_ = TerminalSize{100, 0};  // no rows reported: the same fallback
  EXPECT_EQ(line_of(info, at(1000)).size(), 80u);
  size_ = TerminalSize{100, 30};
  EXPECT_EQ(line_of(info, at(1000)).size(), 100u);
}

TEST_F(FennixTest, ClearOnFinishErasesInsteadOfPrinting) {
  std::vector<int> a{1};
  Config config;
  config.clear_on_finish = true;
  {
    std::vector<int> other{1};
    auto keep = fennix(other);
    {
      auto cleared = fennix(a, config);
      take();
    }
    EXPECT_EQ(take().rfind("\x1b[1G\x1b[1B\x1b[2K\x1b[1A", 0), 0u);
    take();
  }
  take();
  {
    auto last = fennix(a, config);
    take();
  }
  // The last bar: its own line is cleared; a move by zero rows would move one.
  EXPECT_EQ(take(), "\x1b[1G\x1b[2K");
}

TEST_F(FennixTest, DrawingErrorsAreReportedAndTheLoopGoesOn) {
  std::vector<int> a{1, 2}, b{1};
  auto older = fennix(a);
  take();
  now_ = at(500);  // the clock went back before the first bar's start
  {
    auto newer = fennix(b);
    std::string out = take();
    EXPECT_NE(out.find("the clock reads earlier than the progress bar's start\n"), std::string::npos);
    EXPECT_EQ(*newer.next(), 1);
    take();
  }
  take();
  // The wrapper keeps working; its items still come through once the clock is sane.
  now_ = at(2000);
  EXPECT_EQ(*older.next(), 1);
  EXPECT_NE(take().find("| 1/2 ["), std::string::npos);
}

TEST_F(FennixTest, ConcurrentBarsGetDistinctIds) {
  std::vector<uint64_t> ids(8);
  {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < ids.size(); ++t)
      threads.emplace_back([&ids, t] {
        std::vector<int> items{1, 2, 3};
        auto bar = fennix(items);
        ids[t] = bar.id();
        for (int& i : bar) (void)i;
      });
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), ids.size());
  take();
}

}  // namespace
}  // namespace progress
