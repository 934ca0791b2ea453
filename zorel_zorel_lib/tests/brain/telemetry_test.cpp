#include "brain/telemetry.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_util.h"

namespace zorel_zorel_lib::brain {
namespace {

using namespace std::chrono_literals;
using Clock = Telemetry::Clock;
using zorel_test::unwrap;

const Clock::time_point t0{std::chrono::seconds(1000)};

TEST(TelemetrySample, TimesAnAnswerFromItsPieces) {
  Telemetry t;
  t.begin("a", Brain::Device, t0);
  t.note_delta("a", " ", t0 + 5ms);
  auto s = t.finish("a", true, t0 + 5ms + 500us);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Sample{Brain::Device, 5, 0.0f, 5}));

  t.begin("b", Brain::Cloud, t0);
  t.note_delta("b", "one two three four five six seven eight nine ten eleven twelve", t0 + 40ms);
  s = t.finish("b", true, t0 + 40ms);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Sample{Brain::Cloud, 40, 12000.0f, 40}));

  t.begin("c", Brain::Device, t0);
  t.note_delta("c", "one", t0 + 100ms);
  t.note_delta("c", " two\nthree ", t0 + 200ms);
  s = t.finish("c", true, t0 + 1100ms);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Sample{Brain::Device, 100, 3.0f, 1100}));
}

TEST(TelemetrySample, FailedSilentAndUnknownAnswersLeaveNoSample) {
  Telemetry t;
  t.begin("failed", Brain::Device, t0);
  t.note_delta("failed", "words", t0 + 1ms);
  EXPECT_FALSE(t.finish("failed", false, t0 + 2ms));
  t.begin("silent", Brain::Device, t0);
  EXPECT_FALSE(t.finish("silent", true, t0 + 2ms));
  t.note_delta("unknown", "x", t0);
  EXPECT_FALSE(t.finish("unknown", true, t0));
  // A turn id that begins again starts over.
  t.begin("again", Brain::Device, t0);
  t.note_delta("again", "x", t0 + 1ms);
  t.begin("again", Brain::Cloud, t0 + 10ms);
  EXPECT_FALSE(t.finish("again", true, t0 + 20ms));
}

TEST(TelemetrySample, LineIsCompactWithKeysInOrder) {
  EXPECT_EQ(sample_line({Brain::Device, 5, 12.3f, 10}),
            R"({"brain":"device","first_word_ms":5,"words_per_sec":12.3,"duration_ms":10})");
  EXPECT_EQ(sample_line({Brain::Cloud, 0, 0.0f, 0}),
            R"({"brain":"cloud","first_word_ms":0,"words_per_sec":0.0,"duration_ms":0})");
  EXPECT_EQ(parse_sample(sample_line({Brain::Cloud, 7, 9.5f, 70})), (Sample{Brain::Cloud, 7, 9.5f, 70}));
  for (const char* bad : {"", "{}", R"({"brain":"local","first_word_ms":1,"words_per_sec":1,"duration_ms":1})",
                          R"({"brain":"device","first_word_ms":1,"words_per_sec":1})", "not json",
                          R"({"brain":"device","first_word_ms":-1,"words_per_sec":1,"duration_ms":1})"})
    EXPECT_FALSE(parse_sample(bad)) << bad;
}

TEST(TelemetrySummary, AveragesTheLatestTwentyPerBrain) {
  std::string file;
  for (int i = 0; i < 25; ++i) file += sample_line({Brain::Device, static_cast<std::uint64_t>(i), 1.0f, 1000}) + "\n";
  auto s = summary_of(file);
  EXPECT_EQ(s.dump(), R"({"device":{"answers":20,"firstWordMs":14,"wordsPerSec":1.0,"durationMs":1000},"cloud":null})");

  std::string two = sample_line({Brain::Cloud, 100, 10.0f, 5}) + "\r\n" + "{damaged\n" +
                    sample_line({Brain::Cloud, 101, 11.0f, 6}) + "\n";
  EXPECT_EQ(summary_of(two).dump(),
            R"({"device":null,"cloud":{"answers":2,"firstWordMs":100,"wordsPerSec":10.5,"durationMs":5}})");
  EXPECT_EQ(summary_of("").dump(), R"({"device":null,"cloud":null})");
}

class TelemetryFile : public zorel_test::DataFolder {};

TEST_F(TelemetryFile, KeepsTheLast500Lines) {
  auto path = root() / "telemetry.jsonl";
  std::string text;
  for (int i = 0; i < 501; ++i) text += sample_line({Brain::Device, static_cast<std::uint64_t>(i), 1.0f, 1}) + "\n";
  put(path, text);
  Telemetry t;
  unwrap(t.append(path, {Brain::Cloud, 9, 2.0f, 9}));
  std::string after = get(path);
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 500);
  EXPECT_EQ(after.rfind(sample_line({Brain::Device, 2, 1.0f, 1}) + "\n", 0), 0u) << "the two oldest are gone";
  EXPECT_NE(after.find(sample_line({Brain::Cloud, 9, 2.0f, 9}) + "\n"), std::string::npos);
}

TEST_F(TelemetryFile, AFailedWriteLeavesTheEarlierFile) {
  auto path = root() / "telemetry.jsonl";
  put(path, sample_line({Brain::Device, 1, 1.0f, 1}) + "\n");
  std::filesystem::create_directories(root() / "telemetry.tmp");
  Telemetry t;
  EXPECT_FALSE(t.append(path, {Brain::Device, 2, 2.0f, 2}));
  EXPECT_EQ(get(path), sample_line({Brain::Device, 1, 1.0f, 1}) + "\n");
}

TEST_F(TelemetryFile, AFileThatIsNotTextIsKeptAside) {
  auto path = root() / "telemetry.jsonl";
  put(path, "\xff\xfe binary");
  Telemetry t;
  unwrap(t.append(path, {Brain::Device, 2, 2.0f, 2}));
  EXPECT_EQ(get(path), sample_line({Brain::Device, 2, 2.0f, 2}) + "\n");
  int aside = 0;
  for (auto& e : std::filesystem::directory_iterator(root()))
    if (e.path().filename().string().rfind("telemetry.jsonl.corrupt-", 0) == 0) {
      ++aside;
      EXPECT_EQ(get(e.path()), "\xff\xfe binary");
    }
  EXPECT_EQ(aside, 1);
}

TEST_F(TelemetryFile, SamplesGoToTheCurrentAccountFolder) {
  app().manage(std::make_shared<Telemetry>());
  telemetry::begin(app(), "t", Brain::Device);
  telemetry::note_delta(app(), "t", "hello there");
  telemetry::finish(app(), "t", true);
  EXPECT_TRUE(std::filesystem::exists(root() / "telemetry.jsonl"));
  EXPECT_EQ(telemetry::summary(app())["device"]["answers"], 1);
}

}  // namespace
}  // namespace zorel_zorel_lib::brain
