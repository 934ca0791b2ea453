#include "tessra_core/thread_placement.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/utf8.h"
#include "support/env.h"
#include "tessra_core/thread_pool.h"

namespace tessra_core {
namespace {

using List = std::optional<CpuList>;

std::optional<CpuList> copy_of(std::optional<CpuListView> v) {
  if (!v) return std::nullopt;
  return CpuList(v->begin(), v->end());
}

CpuList range(size_t lo, size_t hi_inclusive) {
  CpuList out;
  for (size_t i = lo; i <= hi_inclusive; ++i) out.push_back(i);
  return out;
}

// Sets (or unsets) an environment variable for one scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A throw-away directory standing in for /sys/devices/system/cpu.
class FakeCpuTree {
 public:
  FakeCpuTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessra-cpus-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~FakeCpuTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeCpuTree(const FakeCpuTree&) = delete;
  FakeCpuTree& operator=(const FakeCpuTree&) = delete;

  const std::string& root() const { return root_; }

  void dir(const std::string& rel) { std::filesystem::create_directories(root_ + "/" + rel); }
  void file(const std::string& rel, const std::string& text) {
    std::filesystem::path p = root_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void cpu(size_t id, const std::string& capacity_text) {
    file("cpu" + std::to_string(id) + "/cpu_capacity", capacity_text);
  }
  void topology(size_t id, const std::string& package, const std::string& core) {
    const std::string base = "cpu" + std::to_string(id) + "/topology/";
    file(base + "physical_package_id", package + "\n");
    file(base + "core_id", core + "\n");
  }

 private:
  std::string root_;
};

// ---- Numbers from the environment ----

TEST(UtilsUnsignedDecimal, AcceptsDigitsWithOptionalPlusWithin64Bits) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"+2", 2},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++4", std::nullopt},
      {"abc", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"-4", std::nullopt},
      {"4a", std::nullopt},
      {"0x10", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // fullwidth digit one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_unsigned_decimal(c.text), c.want) << "text: \"" << c.text << "\"";
  }
}

TEST(UtilsThreadCount, NonZeroDecimalOrFallThrough) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"6", 6},  {"+4", 4},           {"0", std::nullopt},
      {"+0", std::nullopt},         {"", std::nullopt}, {" 4", std::nullopt}, {"-4", std::nullopt},
      {"abc", std::nullopt},        {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_thread_count(c.value), c.want) << "value: " << c.value.value_or("<unset>");
  }
}

TEST(UtilsUtf8, RejectsMalformedSequences) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"0-3,8", true},
      {"\xC3\xA9", true},                 // e acute
      {"\xE3\x80\x80", true},             // ideographic space
      {"\xF0\x9F\x98\x80", true},         // emoji, four bytes
      {"\xC3", false},                    // truncated
      {"\xC0\xAF", false},                // overlong '/'
      {"\xED\xA0\x80", false},            // surrogate
      {"\xF4\x90\x80\x80", false},        // above U+10FFFF
      {"\xFF", false},
      {"6\xFF", false},
      {"\x80", false},                    // lone continuation byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << "case index " << (&c - cases);
  }
}

TEST(UtilsEnv, NonUtf8ValueCountsAsUnset) {
  ScopedEnv env("TESSRA_TEST_UTILS_VAR", std::string("6\xFF"));
  EXPECT_EQ(read_env_var("TESSRA_TEST_UTILS_VAR"), std::nullopt);
  ScopedEnv env2("TESSRA_TEST_UTILS_VAR", std::string(" x "));
  EXPECT_EQ(read_env_var("TESSRA_TEST_UTILS_VAR"), std::optional<std::string>(" x "));
  ScopedEnv env3("TESSRA_TEST_UTILS_VAR", std::nullopt);
  EXPECT_EQ(read_env_var("TESSRA_TEST_UTILS_VAR"), std::nullopt);
}

// ---- CPU list syntax ----

TEST(UtilsCpuList, ParsesIndicesAndRangesOrNothing) {
  struct Case {
    std::string text;
    List want;
  };
  const std::vector<Case> cases = {
      {"0-3,8", CpuList{0, 1, 2, 3, 8}},
      {"2 , 0 - 1", CpuList{0, 1, 2}},
      {"3,1,3", CpuList{1, 3}},
      {"+2", CpuList{2}},
      {"5-5", CpuList{5}},
      {"0-3,2-5", range(0, 5)},
      {"1,,2,", CpuList{1, 2}},
      {"+1-+3", CpuList{1, 2, 3}},
      {"\t1\xC2\xA0,\xE3\x80\x80" "2\n", CpuList{1, 2}},  // Unicode white space is trimmed
      {"99999999999", CpuList{99999999999}},
      {"0-65535", range(0, 65535)},
      {"4-2", std::nullopt},
      {"-1", std::nullopt},
      {"1-", std::nullopt},
      {"1-2-3", std::nullopt},
      {"a", std::nullopt},
      {"x", std::nullopt},
      {"1,a", std::nullopt},  // never a partial list
      {"0-3,-4", std::nullopt},
      {"1 2", std::nullopt},
      {",", std::nullopt},
      {"", std::nullopt},
      {" , ,", std::nullopt},
      {"18446744073709551616", std::nullopt},
      // Ranges too large to hold are refused instead of exhausting memory.
      {"0-65536", std::nullopt},
      {"0-99999999999", std::nullopt},
      {"0-18446744073709551615", std::nullopt},
      {"0-40000,100000-140000", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linux_parse_cpu_list(c.text), c.want) << "text: \"" << c.text << "\"";
  }
}

// ---- Preferred CPUs ----

TEST(UtilsPreferredCpus, NinetyPercentRuleOnCapacities) {
  struct Case {
    const char* name;
    std::vector<Cpu> cpus;
    List want;
  };
  std::vector<Cpu> big_little;
  for (size_t i = 0; i < 16; ++i) big_little.push_back({15 - i, (15 - i) % 2 == 0 ? 1024u : 400u});
  const std::vector<Case> cases = {
      {"eight strong of sixteen, given in reverse", big_little, CpuList{0, 2, 4, 6, 8, 10, 12, 14}},
      {"within ten percent", {{0, 1024}, {1, 1000}}, std::nullopt},
      {"922 of 1024 is preferred, 921 is not", {{0, 1024}, {1, 921}, {2, 922}}, CpuList{0, 2}},
      {"one cpu", {{0, 1024}}, std::nullopt},
      {"no cpu", {}, std::nullopt},
      {"all zero", {{0, 0}, {1, 0}}, std::nullopt},
      {"weak cpu with zero capacity", {{3, 0}, {7, 512}}, CpuList{7}},
      {"equal", {{0, 512}, {1, 512}, {2, 512}}, std::nullopt},
      {"huge values do not overflow", {{0, SIZE_MAX}, {1, SIZE_MAX / 2}}, CpuList{0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preferred_cpus_from_capacities(c.cpus), c.want) << c.name;
  }
}

TEST(UtilsPreferredCpus, DetectsStrongCpusFromTree) {
  FakeCpuTree tree;
  for (size_t id = 0; id < 16; ++id) tree.cpu(id, id < 8 ? "400\n" : "1024\n");
  // Entries that are not CPU directories are skipped.
  tree.dir("cpufreq");
  tree.dir("cpuidle");
  tree.dir("cpu");
  tree.dir("cpu1x");
  tree.file("online", "0-15\n");
  tree.file("possible", "0-15\n");
  EXPECT_EQ(linux_detect_preferred_cpus(tree.root()), range(8, 15));
}

TEST(UtilsPreferredCpus, DetectionGivesNoListOnAnyFault) {
  struct Case {
    const char* name;
    void (*build)(FakeCpuTree&);
  };
  const Case cases[] = {
      {"capacities within ten percent",
       [](FakeCpuTree& t) {
         t.cpu(0, "1024\n");
         t.cpu(1, "1000\n");
       }},
      {"one cpu", [](FakeCpuTree& t) { t.cpu(0, "1024\n"); }},
      {"a cpu without capacity file",
       [](FakeCpuTree& t) {
         t.cpu(0, "1024\n");
         t.cpu(1, "400\n");
         t.dir("cpu2");
       }},
      {"non-numeric capacity",
       [](FakeCpuTree& t) {
         t.cpu(0, "1024\n");
         t.cpu(1, "abc\n");
       }},
      {"negative capacity",
       [](FakeCpuTree& t) {
         t.cpu(0, "1024\n");
         t.cpu(1, "-4\n");
       }},
      {"non-UTF-8 entry name",
       [](FakeCpuTree& t) {
         t.cpu(0, "1024\n");
         t.cpu(1, "400\n");
         t.dir("cpu\xFF");
       }},
      {"no cpu directories", [](FakeCpuTree& t) { t.dir("cpufreq"); }},
  };
  for (const Case& c : cases) {
    FakeCpuTree tree;
    c.build(tree);
    EXPECT_EQ(linux_detect_preferred_cpus(tree.root()), std::nullopt) << c.name;
  }
  EXPECT_EQ(linux_detect_preferred_cpus("/nonexistent/tessra/cpu"), std::nullopt);
}

TEST(UtilsPhysicalCores, CountsDistinctPackageCorePairs) {
  FakeCpuTree smt;
  for (size_t id = 0; id < 4; ++id) smt.topology(id, "0", std::to_string(id % 2));
  EXPECT_EQ(linux_physical_core_count(smt.root()), 2u);

  FakeCpuTree two_packages;
  for (size_t id = 0; id < 4; ++id) two_packages.topology(id, std::to_string(id / 2), std::to_string(id % 2));
  two_packages.dir("cpu9");  // offline: no topology
  EXPECT_EQ(linux_physical_core_count(two_packages.root()), 4u);

  FakeCpuTree none;
  none.dir("cpu0");
  EXPECT_EQ(linux_physical_core_count(none.root()), std::nullopt);
  EXPECT_EQ(linux_physical_core_count("/nonexistent/tessra/cpu"), std::nullopt);
}

// ---- Thread counts ----

TEST(UtilsNumThreads, RulesInOrder) {
  const CpuList mask{0, 1, 2, 3, 8};
  const CpuList preferred = range(8, 15);
  struct Case {
    const char* name;
    std::optional<std::string_view> var;
    std::optional<CpuListView> mask;
    std::optional<CpuListView> preferred;
    size_t cores;
    size_t want;
  };
  const Case cases[] = {
      {"nothing set: physical cores", std::nullopt, std::nullopt, std::nullopt, 6, 6},
      {"zero cores reported", std::nullopt, std::nullopt, std::nullopt, 0, 1},
      {"pool variable wins", "4", mask, preferred, 6, 4},
      {"pool variable with plus", "+4", std::nullopt, std::nullopt, 6, 4},
      {"pool variable 0 ignored", "0", std::nullopt, std::nullopt, 6, 6},
      {"pool variable with space ignored", " 4", std::nullopt, std::nullopt, 6, 6},
      {"pool variable negative ignored", "-4", mask, std::nullopt, 6, 5},
      {"pool variable empty ignored", "", std::nullopt, preferred, 6, 8},
      {"mask size", std::nullopt, mask, preferred, 6, 5},
      {"preferred count without pinning", std::nullopt, std::nullopt, preferred, 16, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(num_threads_from(c.var, c.mask, c.preferred, c.cores), c.want) << c.name;
  }
}

TEST(UtilsNumThreads, EnvironmentIsReadAtEveryCall) {
  ScopedEnv tessra("TESSRA_NUM_THREADS", std::nullopt);
  ScopedEnv pool(kPoolNumThreadsVar, std::nullopt);
  const size_t general = get_num_threads();
  ASSERT_GE(general, 1u);
  EXPECT_EQ(tessra_num_threads(), general);
  {
    ScopedEnv six("TESSRA_NUM_THREADS", "6");
    EXPECT_EQ(tessra_num_threads(), 6u);
    EXPECT_EQ(get_num_threads(), general);
  }
  for (const char* ignored : {"0", "abc", "", "+", "18446744073709551616", "6\xFF"}) {
    ScopedEnv bad("TESSRA_NUM_THREADS", ignored);
    EXPECT_EQ(tessra_num_threads(), general) << "TESSRA_NUM_THREADS=" << ignored;
  }
  {
    ScopedEnv four(kPoolNumThreadsVar, "+4");
    EXPECT_EQ(get_num_threads(), 4u);
    EXPECT_EQ(tessra_num_threads(), 4u);
  }
  for (const char* ignored : {"0", " 4", "-4", "FALSE"}) {
    ScopedEnv bad(kPoolNumThreadsVar, ignored);
    EXPECT_EQ(get_num_threads(), general) << kPoolNumThreadsVar << "=" << ignored;
  }
}

// ---- Affinity ----

TEST(UtilsAffinity, MaskOrRequestedPreferredCpus) {
  const CpuList mask{0, 1, 2, 3, 8};
  const CpuList preferred = range(8, 15);
  struct Case {
    const char* name;
    std::optional<CpuListView> mask;
    std::optional<std::string_view> var;
    std::optional<CpuListView> preferred;
    List want;
  };
  const Case cases[] = {
      {"mask even with affinity 0", mask, "0", preferred, mask},
      {"mask with affinity unset", mask, std::nullopt, preferred, mask},
      {"unset: no pinning", std::nullopt, std::nullopt, preferred, std::nullopt},
      {"0", std::nullopt, "0", preferred, std::nullopt},
      {"false", std::nullopt, "false", preferred, std::nullopt},
      {"FALSE", std::nullopt, "FALSE", preferred, std::nullopt},
      {"fAlSe", std::nullopt, "fAlSe", preferred, std::nullopt},
      {"1", std::nullopt, "1", preferred, preferred},
      {"no", std::nullopt, "no", preferred, preferred},
      {"empty value", std::nullopt, "", preferred, preferred},
      {"00 is not 0", std::nullopt, "00", preferred, preferred},
      {"asked for but no preferred cpus", std::nullopt, "1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copy_of(affinity_cpus_from(c.mask, c.var, c.preferred)), c.want) << c.name;
  }
}

TEST(UtilsAffinity, CpuMaskIsReadOncePerProcess) {
  const List first = copy_of(linux_env_cpu_mask());
  ScopedEnv mask("TESSRA_CPU_MASK", "0-3,8");
  EXPECT_EQ(copy_of(linux_env_cpu_mask()), first);
}

CpuList current_affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  CpuList out;
  for (size_t i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

TEST(UtilsAffinity, PinsTheCallingThreadToTheWholeSet) {
  const CpuList allowed = current_affinity();
  ASSERT_FALSE(allowed.empty());
  std::thread([&] {
    const size_t cpu = allowed.front();
    // CPUs beyond the platform set's 1024 bits are left out.
    const CpuList wanted{cpu, 5000};
    set_thread_affinity_to(wanted);
    EXPECT_EQ(current_affinity(), CpuList{cpu});
    // A set the platform refuses leaves the affinity as it was.
    set_thread_affinity_to(CpuList{2000});
    EXPECT_EQ(current_affinity(), CpuList{cpu});
    set_thread_affinity_to(CpuList{});
    EXPECT_EQ(current_affinity(), CpuList{cpu});
  }).join();
  if (allowed.size() >= 2) {
    std::thread([&] {
      set_thread_affinity_to(allowed);
      EXPECT_EQ(current_affinity(), allowed);
    }).join();
  }
}

TEST(UtilsAffinity, WithoutAffinitySetThreadsKeepTheirAffinity) {
  if (linux_affinity_cpus()) GTEST_SKIP() << "an affinity set is configured for this process";
  std::thread([] {
    const CpuList before = current_affinity();
    set_thread_affinity();
    EXPECT_EQ(current_affinity(), before);
  }).join();
}

TEST(UtilsGlobalPool, OnlyTheFirstInstallationTakesEffect) {
  std::thread([] { init_global_threadpool(); }).join();
  ThreadPool& pool = global_thread_pool();
  const size_t threads = pool.num_threads();
  EXPECT_GE(threads, 1u);
  std::thread([] { init_global_threadpool(); }).join();
  EXPECT_FALSE(install_global_thread_pool(threads + 3, {}));
  EXPECT_EQ(&global_thread_pool(), &pool);
  EXPECT_EQ(global_thread_pool().num_threads(), threads);
}

}  // namespace
}  // namespace tessra_core
