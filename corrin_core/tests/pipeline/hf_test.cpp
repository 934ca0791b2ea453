#include "pipeline/hf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "hub/digest.h"
#include "stand_in_hub.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace hf = corrin_core::pipeline::hf;
using corrin_core::pipeline::TokenSource;
using corrin_test::error_text;
using corrin_test::LogCapture;
using corrin_test::read_file;
using corrin_test::ScopedEnv;
using corrin_test::unwrap;
using corrin_test::write_file;

namespace {

constexpr const char* kTarget = "corrin_core::pipeline::hf";

TEST(HfOfflineTest, SwitchValues) {
  struct Case {
    std::optional<std::string> value;
    bool offline;
  };
  for (const Case& c : {Case{" TRUE\n", true}, Case{"Yes", true}, Case{"on", true},
                        Case{"1", true}, Case{"\xC2\xA0on\xE3\x80\x80", true}, Case{"0", false},
                        Case{"false", false}, Case{"", false}, Case{"2", false},
                        Case{"y", false}, Case{"\xFF" "1", false}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv e("HF_HUB_OFFLINE", c.value);
    EXPECT_EQ(hf::is_hf_hub_offline(), c.offline);
  }
}

TEST(HfStatusCodeTest, ParsesTheFirstStatusCode) {
  struct Case {
    const char* text;
    std::optional<uint16_t> status;
  };
  for (const Case& c : {Case{"request failed with status code 404", 404},
                        Case{"status code 401 for url", 401}, Case{"status code abc", std::nullopt},
                        Case{"status code 70000", std::nullopt},
                        Case{"status code 65535", 65535},
                        Case{"status code x then status code 500", std::nullopt},
                        Case{"status code  404", std::nullopt},
                        Case{"status code404", std::nullopt}, Case{"no code", std::nullopt},
                        Case{"status code 99999999999999999999", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hf::parse_status_code(c.text), c.status);
  }
}

// Every test runs with its own hub home and cache, online, with no token.
class HfTest : public corrin_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_.emplace("HF_HOME", (dir_ / "home").string());
    cache_.emplace("HF_HUB_CACHE", (dir_ / "cache").string());
    offline_.emplace("HF_HUB_OFFLINE", std::nullopt);
    token_.emplace("HF_TOKEN", std::nullopt);
    token2_.emplace("HF_HUB_TOKEN", std::nullopt);
    endpoint_.emplace("HF_ENDPOINT", server_.endpoint());
    server_.add("org/model", "config.json", R"({"a":1})");
    server_.add("org/model", "sub/w.bin", "weights");
  }
  void TearDown() override {
    endpoint_.reset();
    token2_.reset();
    token_.reset();
    offline_.reset();
    cache_.reset();
    home_.reset();
    TempDirTest::TearDown();
  }
  hf::HubRepo repo(const std::string& id = "org/model") {
    auto client = unwrap(hf::build_api_with_cache(TokenSource{TokenSource::NoToken{}}, false,
                                                  std::nullopt));
    return client.model(id);
  }
  // A cached snapshot as another hub tool would have left it.
  void fill_cache(const std::string& id, const std::string& commit,
                  const std::vector<std::string>& files, bool with_ref = true) {
    fs::path folder = dir_ / "cache" / ("models--" + id.substr(0, id.find('/')) + "--" +
                                        id.substr(id.find('/') + 1));
    if (with_ref) write_file(folder / "refs" / "main", commit + "\n");
    for (const auto& f : files) write_file(folder / "snapshots" / commit / f, "cached " + f);
  }
  void set_offline() { offline_.emplace("HF_HUB_OFFLINE", "1"); }

  hub_test::StandInHub server_;
  std::optional<ScopedEnv> home_, cache_, offline_, token_, token2_, endpoint_;
};

TEST_F(HfTest, HomeAndCacheDirectoriesAreCreated) {
  home_.emplace("HF_HOME", std::nullopt);
  cache_.emplace("HF_HUB_CACHE", std::nullopt);
  ScopedEnv h("HOME", (dir_ / "u").string());
  EXPECT_EQ(hf::hf_home_dir(), dir_ / "u" / ".cache" / "huggingface");
  EXPECT_TRUE(fs::is_directory(dir_ / "u" / ".cache" / "huggingface"));
  EXPECT_EQ(hf::hf_hub_cache_dir(), dir_ / "u" / ".cache" / "huggingface" / "hub");
  EXPECT_TRUE(fs::is_directory(dir_ / "u" / ".cache" / "huggingface" / "hub"));
}

TEST_F(HfTest, UncreatableCacheIsLoggedAndReturned) {
  write_file(dir_ / "plain", "a file, not a folder");
  cache_.emplace("HF_HUB_CACHE", (dir_ / "plain" / "cache").string());
  LogCapture log(kTarget);
  EXPECT_EQ(hf::hf_hub_cache_dir(), dir_ / "plain" / "cache");
  bool warned = false;
  for (const auto& l : log.lines())
    warned |= l.starts_with("warning Could not create Hugging Face hub cache directory `" +
                            (dir_ / "plain" / "cache").string() + "`: ");
  EXPECT_TRUE(warned);
}

TEST_F(HfTest, ErrorTextAdvisesByIdShapeStatusAndCache) {
  const std::string tail =
      " No local directory exists at `org/name`, so corrin treated it as a Hugging Face model ID.";
  EXPECT_EQ(hf::hf_error("org/name", std::nullopt, "main", std::nullopt, "boom").message(),
            "Failed to access `org/name` (revision `main`) on Hugging Face." + tail +
                " If you are offline and have this repo cached, set `HF_HUB_OFFLINE=1`. Details: "
                "boom");
  EXPECT_EQ(hf::hf_error("org/name", "f.json", "dev", 404, "d").message(),
            "Could not find `f.json` for `org/name` (revision `dev`) on Hugging Face (HTTP 404). "
            "Check the model ID, revision, access token, and requested filename." +
                tail + " Details: d");
  EXPECT_EQ(hf::hf_error("org/name", std::nullopt, "main", 404, "d").message(),
            "Could not find `org/name` (revision `main`) on Hugging Face (HTTP 404). Check the "
            "model ID, revision, and access token." +
                tail + " Details: d");
  EXPECT_EQ(hf::hf_error("org/name", std::nullopt, "main", 403, "d").message(),
            "Could not access `org/name` (revision `main`) on Hugging Face (HTTP 403). Run `corrin "
            "login` or set `HF_TOKEN` if this is a private or gated repo." +
                tail + " Details: d");
  EXPECT_EQ(hf::hf_error("org/name", std::nullopt, "main", 500, "d").message(),
            "Failed to access `org/name` (revision `main`) on Hugging Face (HTTP 500)." + tail +
                " Details: d");

  for (const char* id : {"./models/x", "~/m", "a/../b", "/abs/x", "./"}) {
    SCOPED_TRACE(id);
    std::string m = hf::hf_error(id, std::nullopt, "main", 500, "d").message();
    EXPECT_NE(m.find(std::string("`") + id + "` looks like a local path, but that path does not exist."),
              std::string::npos);
  }
  for (const char* id : {"org/name", "a/./b", "name"}) {
    SCOPED_TRACE(id);
    std::string m = hf::hf_error(id, std::nullopt, "main", 500, "d").message();
    EXPECT_NE(m.find("No local directory exists at"), std::string::npos);
  }
}

TEST_F(HfTest, ErrorTextPointsAtCachedCopiesUnlessAlreadyOffline) {
  fill_cache("org/name", "abc", {"f.json"});
  std::string with_file = hf::hf_error("org/name", "f.json", "main", std::nullopt, "d").message();
  EXPECT_NE(with_file.find(" `f.json` is present in the local Hugging Face cache. If you are "
                           "offline, set `HF_HUB_OFFLINE=1` to use cached files only. Details: d"),
            std::string::npos);
  EXPECT_EQ(with_file.find("have this repo cached"), std::string::npos);
  std::string no_file = hf::hf_error("org/name", std::nullopt, "main", 500, "d").message();
  EXPECT_NE(no_file.find(" A local Hugging Face snapshot exists for revision `main`. If you are "
                         "offline, set `HF_HUB_OFFLINE=1` to use cached files only. Details: d"),
            std::string::npos);
  set_offline();
  std::string off = hf::hf_error("org/name", "f.json", "main", std::nullopt, "d").message();
  EXPECT_EQ(off.find("is present in the local"), std::string::npos);
  EXPECT_NE(off.find("If you are offline and have this repo cached"), std::string::npos);
}

TEST_F(HfTest, LocalDirectoryIsNeverSentToTheHub) {
  const fs::path model = dir_ / "model";
  write_file(model / "config.json", "{}");
  write_file(model / "nested" / "deep.bin", "x");
  for (bool offline : {false, true}) {
    SCOPED_TRACE(offline);
    if (offline) set_offline();
    auto names = unwrap(hf::list_repo_files(repo(), model.string(), true, "main"));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "nested"}));
    LogCapture log(kTarget);
    EXPECT_EQ(unwrap(hf::get_file(repo(), model.string(), "config.json", "main")),
              model / "config.json");
    EXPECT_TRUE(log.has("trace Loading `config.json` locally at `" +
                        (model / "config.json").string() + "`"));
    EXPECT_EQ(error_text(hf::get_file(repo(), model.string(), "missing.json", "main")),
              "File `missing.json` was not found in local model directory `" + model.string() +
                  "`. This model ID was treated as local because that directory exists, so "
                  "Hugging Face was not queried for this file.");
    auto tried = hf::try_get_file(repo(), model.string(), "missing.json", "main");
    ASSERT_TRUE(tried);
    EXPECT_FALSE(*tried);
  }
  EXPECT_EQ(server_.requests, 0);
}

TEST_F(HfTest, LocalRegularFileCannotBeListed) {
  write_file(dir_ / "model.gguf", "GGUF");
  const std::string id = (dir_ / "model.gguf").string();
  EXPECT_EQ(error_text(hf::list_repo_files(repo(), id, false, "main")),
            "Cannot list local model directory `" + id + "`: Not a directory (os error 20)");
  EXPECT_NE(error_text(hf::get_file(repo(), id, "config.json", "main"))
                .find("was not found in local model directory"),
            std::string::npos);
}

TEST_F(HfTest, OfflineReadsTheCacheOnly) {
  set_offline();
  fill_cache("org/cached", "c0ffee", {"config.json", "a/b/c.bin"});
  auto names = unwrap(hf::list_repo_files(repo("org/cached"), "org/cached", true, "main"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a/b/c.bin", "config.json"}));
  LogCapture log(kTarget);
  fs::path p = unwrap(hf::get_file(repo("org/cached"), "org/cached", "a/b/c.bin", "main"));
  EXPECT_EQ(read_file(p), "cached a/b/c.bin");
  EXPECT_TRUE(log.has("trace Loading `a/b/c.bin` from local Hugging Face cache at `" +
                      p.string() + "` (offline mode)"));
  EXPECT_EQ(error_text(hf::get_file(repo("org/cached"), "org/cached", "nope.bin", "main")),
            "`HF_HUB_OFFLINE` is set, so Hugging Face was not queried. `nope.bin` for `org/cached` "
            "(revision `main`) was not found in the local Hugging Face cache. Unset "
            "`HF_HUB_OFFLINE` to fetch it online, or pre-download it with `huggingface-cli "
            "download org/cached nope.bin --revision main`.");
  auto tried = hf::try_get_file(repo("org/cached"), "org/cached", "nope.bin", "main");
  ASSERT_TRUE(tried);
  EXPECT_FALSE(*tried);
  EXPECT_TRUE(hf::files_cached_locally("org/cached", "main", {"config.json", "a/b/c.bin"}));
  EXPECT_FALSE(hf::files_cached_locally("org/cached", "main", {"config.json", "x"}));
  EXPECT_EQ(server_.requests, 0);
}

TEST_F(HfTest, OfflineSnapshotNamedLikeTheRevisionWithoutRef) {
  fill_cache("org/m", "main", {"x.json"}, /*with_ref=*/false);
  EXPECT_EQ(hf::offline_snapshot_files("org/m", "main"), std::vector<std::string>{"x.json"});
}

TEST_F(HfTest, OfflineWithNothingCached) {
  set_offline();
  {
    LogCapture log(kTarget);
    auto names = unwrap(hf::list_repo_files(repo("org/none"), "org/none", false, "v1"));
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(log.has("warning `HF_HUB_OFFLINE` is set and no local Hugging Face cache was "
                        "found for `org/none` (revision `v1`)"));
  }
  EXPECT_EQ(error_text(hf::list_repo_files(repo("org/none"), "org/none", true, "v1")),
            "`HF_HUB_OFFLINE` is set, so Hugging Face was not queried. No local Hugging Face "
            "snapshot was found for `org/none` (revision `v1`). Unset `HF_HUB_OFFLINE` to fetch "
            "it online, or pre-download it with `huggingface-cli download org/none --revision "
            "v1`.");
  EXPECT_EQ(server_.requests, 0);
}

TEST_F(HfTest, HubListingAndDownloadIntoTheHubCache) {
  auto names = unwrap(hf::list_repo_files(repo(), "org/model", true, "main"));
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "sub/w.bin"}));
  EXPECT_FALSE(hf::files_cached_locally("org/model", "main", {"sub/w.bin"}));
  fs::path p = unwrap(hf::get_file(repo(), "org/model", "sub/w.bin", "main"));
  EXPECT_EQ(read_file(p), "weights");
  EXPECT_EQ(p, dir_ / "cache" / "models--org--model" / "snapshots" / hub_test::StandInHub::kCommit /
                   "sub" / "w.bin");
  EXPECT_TRUE(hf::files_cached_locally("org/model", "main", {"sub/w.bin"}));
  EXPECT_TRUE(hf::files_cached_locally("nobody/nothing", "main", {}));
  // Once cached, offline mode finds it too.
  set_offline();
  EXPECT_EQ(unwrap(hf::get_file(repo(), "org/model", "sub/w.bin", "main")), p);
}

TEST_F(HfTest, HubCacheDirectoryWinsOverTheExplicitOne) {
  auto client = unwrap(hf::build_api_with_cache(TokenSource{TokenSource::NoToken{}}, false,
                                                dir_ / "explicit"));
  EXPECT_EQ(client.cache().path(), dir_ / "cache");
  unwrap(hf::get_file(client.model("org/model"), "org/model", "config.json", "main"));
  EXPECT_FALSE(fs::exists(dir_ / "explicit" / "models--org--model"));
}

TEST_F(HfTest, HubFailuresBecomeAdvice) {
  auto missing = hf::get_file(repo(), "org/model", "nope.bin", "main");
  const std::string text = error_text(missing);
  EXPECT_TRUE(text.starts_with("Could not find `nope.bin` for `org/model` (revision `main`) on "
                               "Hugging Face (HTTP 404). Check the model ID, revision, access "
                               "token, and requested filename. No local directory exists at "
                               "`org/model`, so corrin treated it as a Hugging Face model ID. "
                               "Details: "))
      << text;
  EXPECT_NE(text.find("status code 404"), std::string::npos);
  auto tried = hf::try_get_file(repo(), "org/model", "nope.bin", "main");
  ASSERT_TRUE(tried);
  EXPECT_FALSE(*tried);
  // Nothing half-made is left in the cache.
  EXPECT_FALSE(fs::exists(dir_ / "cache" / "models--org--model" / "blobs"));
}

TEST_F(HfTest, RefusedTokenIsAnErrorEvenWhenNotStrict) {
  server_.require_token("good");
  token_.emplace("HF_TOKEN", "bad-secret-token");
  auto client = unwrap(hf::build_api_with_cache(TokenSource{TokenSource::HubCacheToken{}}, false,
                                                std::nullopt));
  auto listing = hf::list_repo_files(client.model("org/model"), "org/model", false, "main");
  const std::string text = error_text(listing);
  EXPECT_TRUE(text.starts_with("Could not access `org/model` (revision `main`) on Hugging Face "
                               "(HTTP 401)."))
      << text;
  EXPECT_EQ(text.find("bad-secret-token"), std::string::npos);
  auto tried = hf::try_get_file(client.model("org/model"), "org/model", "config.json", "main");
  ASSERT_FALSE(tried);
  EXPECT_EQ(hf::api_error_status_code(tried.error()), 401);

  token_.emplace("HF_TOKEN", "good");
  auto good = unwrap(hf::build_api_with_cache(TokenSource{TokenSource::HubCacheToken{}}, false,
                                              std::nullopt));
  EXPECT_EQ(unwrap(hf::list_repo_files(good.model("org/model"), "org/model", true, "main")).size(),
            2u);
}

TEST_F(HfTest, ServerErrorListingIsEmptyUnlessStrict) {
  server_.fail_listings_with(500);
  {
    LogCapture log(kTarget);
    EXPECT_TRUE(unwrap(hf::list_repo_files(repo(), "org/model", false, "main")).empty());
    bool warned = false;
    for (const auto& l : log.lines())
      warned |= l.starts_with(
          "warning Could not get directory listing from Hugging Face for `org/model`: ");
    EXPECT_TRUE(warned);
  }
  EXPECT_TRUE(error_text(hf::list_repo_files(repo(), "org/model", true, "main"))
                  .starts_with("Failed to access `org/model` (revision `main`) on Hugging Face "
                               "(HTTP 500)."));
  server_.fail_listings_with(403);
  EXPECT_TRUE(error_text(hf::list_repo_files(repo(), "org/model", false, "main"))
                  .starts_with("Could not access `org/model` (revision `main`) on Hugging Face "
                               "(HTTP 403)."));
}

TEST_F(HfTest, WrappedHubErrorsKeepTheirStatus) {
  hub::Error inner = hub::Error::http(404, "http://x/y");
  hub::Error outer = hub::Error::wrap("while fetching", inner);
  EXPECT_EQ(hf::api_error_status_code(outer), 404);
  EXPECT_EQ(hf::api_error_status_code(hub::Error(hub::Error::Kind::Transport, "down")),
            std::nullopt);
}

TEST(HfGlobalCacheTest, SetOnce) {
  hf::set_global_hf_cache(hf::HubCache("/first"));
  EXPECT_FALSE(hf::set_global_hf_cache(hf::HubCache("/second")));
  ASSERT_TRUE(hf::global_hf_cache());
  EXPECT_NE(hf::global_hf_cache()->path(), "/second");
}

}  // namespace
