#include "topology/topology.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>

#include "device_map/unwrap.h"

namespace corrin_core {
namespace {

using testing::unwrap;

std::string error_of(std::string_view yaml) {
  auto r = Topology::from_str(yaml);
  if (r) return "<no error>";
  return r.error().message();
}

TEST(TopologyRead, ExampleFileGivesLayersAndPatterns) {
  Topology t = unwrap(Topology::from_str(
      "0-8:\n  isq: Q4K\n8-16:\n  isq: Q8_0\n  device: cpu\n20:\n  device: cpu\n/mlp/:\n  isq: Q6K\n"));
  ASSERT_EQ(t.layers.size(), 21u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(t.layers[i]->isq, IsqType::Q4K) << i;
  for (std::size_t i = 8; i < 16; ++i) {
    EXPECT_EQ(t.layers[i]->isq, IsqType::Q8_0);
    EXPECT_EQ(t.layers[i]->device, tessra_core::Device::cpu());
  }
  for (std::size_t i = 16; i < 20; ++i) EXPECT_FALSE(t.layers[i].has_value()) << i;
  EXPECT_FALSE(t.layers[20]->isq.has_value());
  ASSERT_EQ(t.patterns.size(), 1u);
  EXPECT_TRUE(t.patterns[0].first.search("model.layers.3.mlp.up_proj.weight"));
  EXPECT_FALSE(t.patterns[0].first.search("model.layers.3.self_attn.q_proj.weight"));
}

TEST(TopologyRead, EmptyDocumentIsAnEmptyTopology) {
  for (const char* text : {"", "~\n", "# nothing\n"}) {
    Topology t = unwrap(Topology::from_str(text));
    EXPECT_TRUE(t.layers.empty());
    EXPECT_TRUE(t.patterns.empty());
    EXPECT_TRUE(t.immediate_overrides().empty());
  }
}

TEST(TopologyRead, OverlapsResolveByEndThenFileOrder) {
  for (const char* text : {"0-10: {isq: Q4K}\n2-5: {isq: Q8_0}\n", "2-5: {isq: Q8_0}\n0-10: {isq: Q4K}\n"}) {
    Topology t = unwrap(Topology::from_str(text));
    ASSERT_EQ(t.layers.size(), 10u);
    for (const auto& l : t.layers) EXPECT_EQ(l->isq, IsqType::Q4K);
  }
  Topology a = unwrap(Topology::from_str("0-4: {isq: Q4K}\n2-4: {device: cpu}\n"));
  EXPECT_EQ(a.layers[1]->isq, IsqType::Q4K);
  EXPECT_FALSE(a.layers[2]->isq.has_value());
  EXPECT_EQ(a.layers[3]->device, tessra_core::Device::cpu());
  Topology b = unwrap(Topology::from_str("2-4: {device: cpu}\n0-4: {isq: Q4K}\n"));
  for (const auto& l : b.layers) {
    EXPECT_EQ(l->isq, IsqType::Q4K);
    EXPECT_FALSE(l->device.has_value());
  }
}

TEST(TopologyRead, KeyForms) {
  Topology single = unwrap(Topology::from_str("5: {isq: q4k}\n"));
  ASSERT_EQ(single.layers.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(single.layers[i]);
  Topology plus = unwrap(Topology::from_str("+2-+4: {isq: '4'}\n"));
  ASSERT_EQ(plus.layers.size(), 4u);
  EXPECT_FALSE(plus.layers[1]);
  EXPECT_EQ(plus.layers[2]->isq, IsqType::Q4K);
  Topology pat = unwrap(Topology::from_str("/0-3/: {isq: fp8}\n//: {isq: q8_0}\n"));
  EXPECT_TRUE(pat.layers.empty());
  ASSERT_EQ(pat.patterns.size(), 2u);
  EXPECT_EQ(pat.patterns[0].second.isq, IsqType::F8E4M3);
  EXPECT_TRUE(pat.patterns[1].first.search("anything"));
  Topology nulls = unwrap(Topology::from_str("0-2: {isq: q4k}\n1-2:\n3: {other: 1}\n"));
  ASSERT_EQ(nulls.layers.size(), 4u);
  EXPECT_TRUE(nulls.layers[1].has_value());
  EXPECT_FALSE(nulls.layers[1]->isq.has_value());
  EXPECT_TRUE(nulls.layers[3].has_value());
}

struct BadCase {
  const char* name;
  const char* yaml;
  const char* message;  // expected text, or a prefix when it ends in '*'
};

class TopologyErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(TopologyErrors, GiveTheirMessage) {
  const BadCase& c = GetParam();
  std::string msg = error_of(c.yaml);
  EXPECT_NE(msg, "<no error>");
  std::string want = c.message;
  if (!want.empty() && want.back() == '*') {
    want.pop_back();
    EXPECT_EQ(msg.substr(0, want.size()), want) << msg;
  } else {
    EXPECT_EQ(msg, want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TopologyErrors,
    ::testing::Values(
        BadCase{"equal_range", "3-3: {isq: q4k}\n", "Topology range end must be > start, got 3 <= 3"},
        BadCase{"reversed_range", "5-2: {isq: q4k}\n", "Topology range end must be > start, got 2 <= 5"},
        BadCase{"max_single", "18446744073709551615: {}\n",
                "Topology range end must be > start, got 18446744073709551615 <= 18446744073709551615"},
        BadCase{"open_start", "-3: {}\n", "cannot parse integer from empty string"},
        BadCase{"open_end", "3-: {}\n", "cannot parse integer from empty string"},
        BadCase{"two_dashes", "1-2-3: {}\n", "invalid digit found in string"},
        BadCase{"letters", "a-b: {}\n", "invalid digit found in string"},
        BadCase{"decimal", "3.5: {}\n", "invalid digit found in string"},
        BadCase{"lone_slash", "/: {}\n", "invalid digit found in string"},
        BadCase{"too_large", "99999999999999999999: {}\n", "number too large to fit in target type"},
        BadCase{"unknown_isq", "0: {isq: Q4}\n", "ISQ type Q4 unknown, choose one of*"},
        BadCase{"isq_before_key", "a-b: {isq: Q4}\n", "ISQ type Q4 unknown*"},
        BadCase{"isq_trailing_space", "0: {isq: 'q4k '}\n", "ISQ type q4k  unknown*"},
        BadCase{"upper_case_cpu", "0: {device: CPU}\n",
                "Device specifier must match regex ^(cpu|cuda\\[(\\d+)\\]|metal\\[(\\d+)\\])$. "
                "Examples: `cpu`, `cuda[ORD]`, `metal[ORD]`"},
        BadCase{"cuda_not_built", "0: {device: 'cuda[0]'}\n", "*"},
        BadCase{"metal_not_built", "0: {device: 'metal[1]'}\n", "*"},
        BadCase{"bad_regex", "/(/: {isq: q4k}\n", "Invalid topology regex `(`: *"},
        BadCase{"not_a_mapping", "- 1\n- 2\n", "invalid type*"},
        BadCase{"settings_not_a_mapping", "0: 5\n", "invalid type*"},
        BadCase{"isq_not_text", "0: {isq: [1, 2]}\n", "invalid type*"},
        BadCase{"duplicate_key", "0: {}\n0: {}\n", "duplicate entry*"},
        BadCase{"duplicate_setting", "0: {isq: q4k, isq: q8_0}\n", "duplicate entry*"},
        BadCase{"yaml_syntax", "0: {isq: [\n", "*"},
        BadCase{"huge_list", "0-100000000000: {isq: q4k}\n", "Topology layer index 99999999999 is too large*"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TopologyErrors, GraphicsDevicesAreNotBuiltIn) {
  EXPECT_EQ(error_of("0: {device: 'cuda[0]'}\n"), tessra_core::Error::no_cuda_support().message());
  EXPECT_EQ(error_of("0: {device: 'metal[1]'}\n"), tessra_core::Error::no_metal_support().message());
  EXPECT_EQ(error_of("0: {device: 'cuda[99999999999999999999]'}\n"),
            "number too large to fit in target type");
}

TEST(TopologyOverrides, PatternsLastFirstThenLayersAscending) {
  Topology t = unwrap(Topology::from_str(
      "/attn/: {isq: q4k}\n/mlp/: {isq: q6k}\n/none/: {}\n1-3: {isq: q8_0}\n0: {device: cpu}\n4: {}\n"));
  auto ov = t.immediate_overrides();
  ASSERT_EQ(ov.size(), 5u);
  EXPECT_EQ(ov[0].pattern->pattern(), "mlp");
  EXPECT_EQ(ov[0].isq, IsqType::Q6K);
  EXPECT_EQ(ov[1].pattern->pattern(), "attn");
  EXPECT_EQ(ov[2].layers, (std::pair<std::size_t, std::size_t>{0, 1}));
  EXPECT_EQ(ov[2].device, tessra_core::Device::cpu());
  EXPECT_FALSE(ov[2].isq);
  EXPECT_EQ(ov[3].layers, (std::pair<std::size_t, std::size_t>{1, 2}));
  EXPECT_EQ(ov[4].layers, (std::pair<std::size_t, std::size_t>{2, 3}));
  EXPECT_EQ(ov[4].isq, IsqType::Q8_0);
  for (std::size_t i = 2; i < 5; ++i) EXPECT_FALSE(ov[i].pattern);
}

TEST(TopologyFile, OptionalPathReadsTheFile) {
  EXPECT_FALSE(unwrap(Topology::from_option_path(std::nullopt)).has_value());
  std::string path = ::testing::TempDir() + "topology_test.yml";
  {
    std::ofstream(path) << "0-2:\n  isq: q4k\n";
  }
  auto t = unwrap(Topology::from_option_path(path));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->layers.size(), 2u);
  {
    std::ofstream(path, std::ios::binary) << "0: {isq: \"\xff\"}\n";
  }
  EXPECT_FALSE(Topology::from_option_path(path).has_value());
  std::remove(path.c_str());
  EXPECT_FALSE(Topology::from_option_path(path).has_value());
}

std::optional<IsqType> read_isq(std::string_view s, std::optional<tessra_core::Device> d) {
  auto r = parse_isq_value(s, d);
  if (!std::holds_alternative<IsqType>(r)) return std::nullopt;
  return std::get<IsqType>(r);
}

TEST(IsqNames, EveryDisplayNameReadsBackInAnyCase) {
  struct Name {
    const char* text;
    IsqType type;
  };
  const Name names[] = {
      {"q4_0", IsqType::Q4_0}, {"q4_1", IsqType::Q4_1}, {"q5_0", IsqType::Q5_0},
      {"q5_1", IsqType::Q5_1}, {"q8_0", IsqType::Q8_0}, {"q8_1", IsqType::Q8_1},
      {"q2k", IsqType::Q2K},   {"q3k", IsqType::Q3K},   {"q4k", IsqType::Q4K},
      {"q5k", IsqType::Q5K},   {"q6k", IsqType::Q6K},   {"q8k", IsqType::Q8K},
      {"hqq8", IsqType::HQQ8}, {"hqq4", IsqType::HQQ4}, {"fp8", IsqType::F8E4M3},
      {"afq8", IsqType::AFQ8}, {"afq6", IsqType::AFQ6}, {"afq4", IsqType::AFQ4},
      {"afq3", IsqType::AFQ3}, {"afq2", IsqType::AFQ2}, {"f8q8", IsqType::F8Q8},
      {"mxfp4", IsqType::MXFP4},
  };
  ASSERT_EQ(std::size(names), corrin_quant::kIsqTypeCount);
  for (const auto& [text, type] : names) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(format_isq_types(std::span(&type, 1)), text);
    // Named types do not depend on the device.
    for (auto device : {std::optional<tessra_core::Device>{}, std::optional(tessra_core::Device::metal())}) {
      EXPECT_EQ(read_isq(text, device), type) << text;
      EXPECT_EQ(read_isq(upper, device), type) << upper;
    }
  }
  EXPECT_EQ(read_isq("MxFp4", std::nullopt), IsqType::MXFP4);
}

TEST(IsqNames, BitWidthsDependOnMetal) {
  using tessra_core::Device;
  struct Width {
    const char* text;
    IsqType plain;
    IsqType metal;
  };
  const Width widths[] = {
      {"2", IsqType::Q2K, IsqType::AFQ2}, {"3", IsqType::Q3K, IsqType::AFQ3},
      {"4", IsqType::Q4K, IsqType::AFQ4}, {"5", IsqType::Q5K, IsqType::Q5K},
      {"6", IsqType::Q6K, IsqType::AFQ6}, {"8", IsqType::Q8_0, IsqType::AFQ8},
  };
  for (const auto& w : widths) {
    EXPECT_EQ(read_isq(w.text, std::nullopt), w.plain) << w.text;
    EXPECT_EQ(read_isq(w.text, Device::cpu()), w.plain) << w.text;
    EXPECT_EQ(read_isq(w.text, Device::metal()), w.metal) << w.text;
  }
}

TEST(IsqNames, UnknownNamesGiveTheMessageWithTheTextAsWritten) {
  for (const char* bad : {"7", "Q4", "q4k ", " q4k", "f8e4m3", "", "44"}) {
    auto r = parse_isq_value(bad, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << bad;
    EXPECT_EQ(std::get<std::string>(r),
              "ISQ type " + std::string(bad) +
                  " unknown, choose one of `2`, `3`, `4`, `5`, `6`, `8`, `Q4_0`, `Q4_1`, `Q5_0`, "
                  "`Q5_1`, `Q8_0`, `Q8_1`, `Q2K`, `Q3K`, `Q4K`, `Q5K`, `Q6K`, `Q8K`, `HQQ8`, "
                  "`HQQ4`, `FP8`, `AFQ8`, `AFQ6`, `AFQ4`, `AFQ3`, `AFQ2`, `F8Q8`, `MXFP4`.");
  }
}

TEST(IsqNames, ListsJoinWithACommaAndABlank) {
  std::vector<IsqType> two{IsqType::Q4K, IsqType::Q8_0};
  EXPECT_EQ(format_isq_types(two), "q4k, q8_0");
  EXPECT_EQ(format_isq_types({}), "");
}

}  // namespace
}  // namespace corrin_core

namespace corrin_core {
namespace {

// Inputs the fuzzer once crashed on (and the seed corpus) must read without a
// crash; the seeds are valid topologies or fail with an error value.
TEST(TopologyFuzzInputs, ReplayWithoutCrashing) {
  const char* root = std::getenv("ZOREL_SOURCE_DIR");
  if (root == nullptr) GTEST_SKIP() << "ZOREL_SOURCE_DIR is not set";
  std::size_t replayed = 0;
  for (const char* dir : {"corrin_core/fuzz/regressions", "corrin_core/fuzz/corpus"}) {
    std::filesystem::path p = std::filesystem::path(root) / dir;
    if (!std::filesystem::exists(p)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(p)) {
      if (!entry.is_regular_file() || entry.path().filename() == ".keep") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto t = Topology::from_str(text);
      if (t) {
        EXPECT_LE(t->layers.size(), kMaxTopologyLayers);
      }
      ++replayed;
    }
  }
  EXPECT_GE(replayed, 3u);
}

}  // namespace
}  // namespace corrin_core
