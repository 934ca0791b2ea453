#include "utils/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>

#include "tessra_core/error.h"

namespace corrin_core {
namespace {

progress::DrawTarget plain(std::ostream& out) { return progress::DrawTarget{&out, false, 80}; }

// File bars draw through the iterator bars: send them to `out` at a fixed time.
class FileBarOutput {
 public:
  explicit FileBarOutput(std::ostream& out)
      : before_(progress::set_environment(progress::Environment{
            [] { return progress::WallTime(std::chrono::seconds(1000)); },
            [] { return std::optional(progress::TerminalSize{80, 24}); }, &out})) {}
  ~FileBarOutput() { progress::set_environment(before_); }

 private:
  progress::Environment before_;
};

template <class T>
std::vector<T> collect(LayerProgress<T>&& it) {
  std::vector<T> out;
  for (T v : it) out.push_back(v);
  return out;
}

TEST(LayerBar, YieldsTheRangeAndCountsEachValue) {
  std::ostringstream out;
  auto display = new_multi_progress(plain(out));
  auto iter = NiceProgressBar<std::size_t>{2, 6, "Loading repeating layers", display}.into_iter();
  std::vector<std::size_t> seen;
  for (std::size_t i : iter) {
    seen.push_back(i);
    EXPECT_EQ(iter.bar().position(), i - 1);  // advanced as the value is yielded
  }
  EXPECT_EQ(seen, (std::vector<std::size_t>{2, 3, 4, 5}));
  EXPECT_EQ(iter.bar().length(), 4u);
  EXPECT_EQ(out.str().rfind("Loading repeating layers: [00:00:00] [", 0), 0u) << out.str();
}

TEST(LayerBar, EmptyAndReversedRangesHaveLengthZero) {
  auto display = new_multi_progress(progress::DrawTarget::hidden());
  auto empty = NiceProgressBar<std::size_t>{3, 3, "x", display}.into_iter();
  EXPECT_EQ(empty.bar().length(), 0u);
  EXPECT_TRUE(collect(std::move(empty)).empty());
  auto reversed = NiceProgressBar<uint32_t>{5, 2, "x", display}.into_iter();
  EXPECT_EQ(reversed.bar().length(), 0u);
  EXPECT_TRUE(collect(std::move(reversed)).empty());
  EXPECT_EQ(collect(NiceProgressBar<uint32_t>{0, 3, "x", display}.into_iter()),
            (std::vector<uint32_t>{0, 1, 2}));
}

TEST(LayerBar, TemplateCarriesTheColour) {
  EXPECT_EQ(layer_bar_template("Loading repeating layers", BarColour::Blue),
            "Loading repeating layers: [{elapsed_precise}] [{bar:40.blue/blue}] {pos}/{len} ({eta})");
  EXPECT_EQ(layer_bar_template("Training gating layers", BarColour::Green),
            "Training gating layers: [{elapsed_precise}] [{bar:40.green/green}] {pos}/{len} ({eta})");
}

tessra_core::Result<int> failing_silent_load() {
  SilentLoadGuard guard;
  return tl::unexpected(tessra_core::Error::msg("load failed"));
}

TEST(SilentLoads, HideDisplaysAndLayerBarsButNotFileBars) {
  std::ostringstream out;
  ASSERT_EQ(progress_suppress_count().load(), 0u);
  auto visible = new_multi_progress(plain(out));
  {
    SilentLoadGuard first;
    auto hidden = new_multi_progress(plain(out));
    EXPECT_TRUE(hidden->is_hidden());
    // A bar made now stays hidden even inside a display made before.
    auto iter = NiceProgressBar<std::size_t>{0, 2, "layers", visible}.into_iter();
    EXPECT_TRUE(iter.bar().is_hidden());
    {
      SilentLoadGuard second;
      EXPECT_EQ(progress_suppress_count().load(), 2u);
    }
    EXPECT_TRUE(new_multi_progress(plain(out))->is_hidden());
    // File bars follow the caller's flag only.
    std::ostringstream file_out;
    FileBarOutput redirect(file_out);
    auto files = with_progress({{"a", "a"}, {"b", "b"}}, false);
    EXPECT_TRUE(files.has_bar());
    EXPECT_NE(file_out.str().find("| 0/2 ["), std::string::npos) << file_out.str();
  }
  EXPECT_FALSE(failing_silent_load().has_value());
  EXPECT_EQ(progress_suppress_count().load(), 0u);
  EXPECT_FALSE(new_multi_progress(plain(out))->is_hidden());
  EXPECT_FALSE(visible->is_hidden());
  EXPECT_EQ(out.str().find("layers"), std::string::npos);
}

TEST(FileBar, SilentGivesThePairsWithoutABar) {
  std::ostringstream out;
  FileBarOutput redirect(out);
  auto silent = with_progress({{"x", "model.x"}, {"y", "model.y"}}, true);
  EXPECT_FALSE(silent.has_bar());
  std::vector<std::string> keys;
  for (const auto& [name, key] : silent) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"model.x", "model.y"}));
  EXPECT_TRUE(out.str().empty());
}

TEST(FileBar, ShownBarCountsEveryPairAndFinishes) {
  std::ostringstream out;
  FileBarOutput redirect(out);
  std::vector<std::string> keys;
  {
    auto shown = with_progress({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, false);
    ASSERT_TRUE(shown.has_bar());
    for (auto& [name, key] : shown) keys.push_back(std::move(key));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_NE(out.str().find("| 0/4 ["), std::string::npos) << out.str();
  // The final line stays on screen with every pair counted.
  EXPECT_NE(out.str().find("| 4/4 [00:00<?, ?it/s]\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace corrin_core
