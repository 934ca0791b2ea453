#include "progress/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace progress {
namespace {

TEST(ProgressFormat, DurationTexts) {
  using std::chrono::seconds;
  EXPECT_EQ(format_precise(seconds(0)), "00:00:00");
  EXPECT_EQ(format_precise(seconds(3599)), "00:59:59");
  EXPECT_EQ(format_precise(seconds(360000)), "100:00:00");
  EXPECT_EQ(format_compact(seconds(5)), "5s");
  EXPECT_EQ(format_compact(seconds(65)), "1m5s");
  EXPECT_EQ(format_compact(seconds(7380)), "2h3m");
}

TEST(ProgressRender, TemplateKeysAndBarGlyphs) {
  auto bar = Bar::create(4);
  bar->set_style(Style().with_template("{prefix}|{msg}: [{elapsed_precise}] [{bar:8}] {pos}/{len} {percent}% {nokey}"));
  bar->set_message("Loading");
  bar->set_prefix("p");
  bar->inc(2);
  std::string line = bar->render(Clock::now(), false);
  EXPECT_EQ(line, "p|Loading: [00:00:00] [####>---] 2/4 50% {nokey}");
}

TEST(ProgressRender, ColouredBarWrapsEachPartInItsColour) {
  auto bar = Bar::create(2);
  bar->set_style(Style().with_template("[{bar:4.red/magenta}]"));
  bar->inc();
  EXPECT_EQ(bar->render(Clock::now(), true), "[\x1b[31m##\x1b[0m\x1b[35m>-\x1b[0m]");
  EXPECT_EQ(bar->render(Clock::now(), false), "[##>-]");
}

TEST(ProgressRender, ZeroLengthAndOverrunStayInsideTheBar) {
  auto empty = Bar::create(0);
  empty->set_style(Style().with_template("[{bar:4}] {pos}/{len} {eta}"));
  EXPECT_EQ(empty->render(Clock::now(), false), "[>---] 0/0 0s");
  auto over = Bar::create(2);
  over->set_style(Style().with_template("[{bar:4}] {percent}"));
  over->inc(5);
  EXPECT_EQ(over->render(Clock::now(), false), "[####] 100");
}

TEST(ProgressPlain, PrintsStartQuartersAndFinishAsLines) {
  std::ostringstream out;
  auto display = MultiProgress::create(DrawTarget{&out, false, 80});
  auto bar = Bar::create(8);
  bar->set_style(Style().with_template("{msg} {pos}/{len}"));
  bar->set_message("layers");
  display->add(bar);
  for (int i = 0; i < 8; ++i) bar->inc();
  bar->finish();
  EXPECT_EQ(out.str(), "layers 0/8\nlayers 2/8\nlayers 4/8\nlayers 6/8\nlayers 8/8\n");
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
}

TEST(ProgressPlain, ZeroLengthBarPrintsStartAndFinish) {
  std::ostringstream out;
  auto bar = Bar::create(0, DrawTarget{&out, false, 80});
  bar->set_style(Style().with_template("{pos}/{len}"));
  bar->inc(0);
  bar->finish();
  EXPECT_EQ(out.str(), "0/0\n0/0\n");
}

TEST(ProgressTerminal, RedrawsTheBlockInPlace) {
  std::ostringstream out;
  auto display = MultiProgress::create(DrawTarget{&out, true, 80});
  auto a = Bar::create(2);
  a->set_style(Style().with_template("a {pos}/{len}"));
  auto b = Bar::create(3);
  b->set_style(Style().with_template("b {pos}/{len}"));
  display->add(a);
  out.str("");
  display->add(b);
  // Second draw: back to the top of the one-row block, then both rows.
  EXPECT_EQ(out.str(), "\x1b[?25l\r\x1b[2Ka 0/2\n\x1b[2Kb 0/3\x1b[?25h");
  out.str("");
  a->finish();
  EXPECT_EQ(out.str(), "\x1b[?25l\r\x1b[1A\x1b[2Ka 2/2\n\x1b[2Kb 0/3\x1b[?25h");
  out.str("");
  b->finish();
  // Every bar done: the block stays and the cursor moves below it.
  EXPECT_EQ(out.str(), "\x1b[?25l\r\x1b[1A\x1b[2Ka 2/2\n\x1b[2Kb 3/3\x1b[?25h\n");
}

TEST(ProgressTerminal, SingleBarRewritesItsRowAndEndsTheLine) {
  std::ostringstream out;
  auto bar = Bar::create(2, DrawTarget{&out, true, 80});
  bar->set_style(Style().with_template("{pos}/{len}"));
  bar->inc(0);
  EXPECT_EQ(out.str(), "\r\x1b[2K0/2");
  out.str("");
  bar->finish();
  EXPECT_EQ(out.str(), "\r\x1b[2K2/2\n");
}

TEST(ProgressHidden, HiddenDisplayWritesNothing) {
  std::ostringstream out;
  auto display = MultiProgress::create(DrawTarget::hidden());
  EXPECT_TRUE(display->is_hidden());
  auto bar = display->add(Bar::create(3));
  bar->inc(3);
  bar->finish();
  EXPECT_EQ(bar->position(), 3u);
  EXPECT_TRUE(bar->is_finished());
}

TEST(ProgressHidden, HiddenBarInAVisibleDisplayIsNotDrawn) {
  for (bool terminal : {false, true}) {
    std::ostringstream out;
    auto display = MultiProgress::create(DrawTarget{&out, terminal, 80});
    auto bar = Bar::create(2);
    bar->set_hidden(true);
    bar->set_style(Style().with_template("secret {pos}"));
    display->add(bar);
    bar->inc();
    bar->finish();
    EXPECT_EQ(out.str().find("secret"), std::string::npos) << terminal;
  }
}

TEST(ProgressBar, FinishFillsTheBarAndIsFinal) {
  std::ostringstream out;
  auto bar = Bar::create(5, DrawTarget{&out, false, 80});
  bar->inc(2);
  bar->finish();
  bar->inc(1);
  EXPECT_EQ(bar->position(), 5u);
}

}  // namespace
}  // namespace progress
