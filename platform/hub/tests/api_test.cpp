#include "hub/api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "hub/digest.h"
#include "stand_in_hub.h"
#include "test_support.h"

namespace fs = std::filesystem;
using hub::Error;
using hub_test::read_file;
using hub_test::StandInHub;
using hub_test::unwrap;

namespace {

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class HubClientTest : public hub_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    cache_ = dir_ / "cache";
    server_.add("org/model", "config.json", R"({"a":1})");
    server_.add("org/model", "weights.bin", big_);
    server_.add("org/model", "sub/dir/nested.txt", "nested");
  }

  hub::Client client(std::optional<std::string> token = std::nullopt, bool offline = false) {
    return unwrap(hub::ClientBuilder(hub::Cache(cache_))
                      .with_endpoint(server_.endpoint())
                      .with_token(std::move(token))
                      .with_offline(offline)
                      .build());
  }
  fs::path repo_dir() const { return cache_ / "models--org--model"; }
  fs::path blob(const std::string& content) const {
    return repo_dir() / "blobs" / hub::sha256_hex(content);
  }
  fs::path partial(const std::string& content) const {
    fs::path p = blob(content);
    p += ".part";
    return p;
  }
  fs::path snapshot(const std::string& file) const {
    return repo_dir() / "snapshots" / StandInHub::kCommit / file;
  }

  StandInHub server_;
  fs::path cache_;
  const std::string big_ = pattern(3 << 20, 7);
};

TEST_F(HubClientTest, ListsTheRepositoryFilesInServerOrder) {
  auto info = unwrap(client().model("org/model").info());
  EXPECT_EQ(info.sha, StandInHub::kCommit);
  ASSERT_EQ(info.siblings.size(), 3u);
  EXPECT_EQ(info.siblings[0].rfilename, "config.json");
  EXPECT_EQ(info.siblings[1].rfilename, "weights.bin");
  EXPECT_EQ(info.siblings[2].rfilename, "sub/dir/nested.txt");
}

TEST_F(HubClientTest, UnknownRepositoryIsAnHttp404) {
  auto info = client().model("org/missing").info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind(), Error::Kind::Http);
  EXPECT_EQ(info.error().status(), 404);
  EXPECT_NE(info.error().text().find("status code 404"), std::string::npos);
}

TEST_F(HubClientTest, DownloadWritesTheCacheLayout) {
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  auto c = unwrap(hub::ClientBuilder(hub::Cache(cache_))
                      .with_endpoint(server_.endpoint())
                      .with_progress_callback([&](const std::string&, uint64_t d, uint64_t t) {
                        progress.emplace_back(d, t);
                      })
                      .build());
  fs::path p = unwrap(c.model("org/model").get("weights.bin"));
  EXPECT_EQ(p, snapshot("weights.bin"));
  EXPECT_EQ(read_file(p), big_);
  EXPECT_EQ(hub_test::read_file(repo_dir() / "refs" / "main"), StandInHub::kCommit);
  ASSERT_TRUE(fs::is_symlink(p));
  EXPECT_EQ(fs::read_symlink(p), fs::path("../../blobs") / hub::sha256_hex(big_));
  EXPECT_FALSE(fs::exists(partial(big_)));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(uint64_t(big_.size()), uint64_t(big_.size())));

  // Nested files link back across every level of their folders.
  fs::path n = unwrap(c.model("org/model").get("sub/dir/nested.txt"));
  EXPECT_EQ(read_file(n), "nested");
  EXPECT_EQ(fs::read_symlink(n), fs::path("../../../../blobs") / hub::sha256_hex("nested"));
}

TEST_F(HubClientTest, CachedFileNeedsNoRequest) {
  auto c = client();
  unwrap(c.model("org/model").get("config.json"));
  const int before = server_.requests;
  fs::path p = unwrap(c.model("org/model").get("config.json"));
  EXPECT_EQ(server_.requests, before);
  EXPECT_EQ(read_file(p), R"({"a":1})");
}

TEST_F(HubClientTest, SameBlobIsNotFetchedTwiceForAnotherCommitPath) {
  auto c = client();
  unwrap(c.model("org/model").get("config.json"));
  fs::remove(snapshot("config.json"));
  const int bodies = server_.body_requests;
  fs::path p = unwrap(c.model("org/model").download("config.json"));
  EXPECT_EQ(server_.body_requests, bodies);  // metadata only: the blob was there
  EXPECT_EQ(read_file(p), R"({"a":1})");
}

TEST_F(HubClientTest, ConcurrentDownloadsOfOneFileShareOneTransfer) {
  auto c = client();
  std::vector<hub::Result<fs::path>> results(4, tl::unexpected(Error(Error::Kind::Io, "unset")));
  {
    std::vector<std::thread> threads;
    for (auto& r : results)
      threads.emplace_back([&c, &r] { r = c.model("org/model").get("weights.bin"); });
    for (auto& t : threads) t.join();
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(read_file(*r), big_);
  }
  EXPECT_EQ(server_.body_requests, 1);
  EXPECT_FALSE(fs::exists(partial(big_)));
}

TEST_F(HubClientTest, MissingFileIsAnHttp404AndLeavesNoTrace) {
  auto r = client().model("org/model").get("nope.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 404);
  EXPECT_NE(r.error().text().find("status code 404"), std::string::npos);
  EXPECT_FALSE(fs::exists(repo_dir() / "snapshots"));
  EXPECT_FALSE(fs::exists(repo_dir() / "blobs"));
}

TEST_F(HubClientTest, TokenIsSentAndNeverShown) {
  server_.require_token("right-token");
  struct Case {
    std::optional<std::string> token;
    bool ok;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{"wrong-secret", false},
                        Case{"right-token", true}}) {
    SCOPED_TRACE(c.token.value_or("(none)"));
    auto listing = client(c.token).model("org/model").info();
    auto file = client(c.token).model("org/model").get("config.json");
    EXPECT_EQ(bool(listing), c.ok);
    EXPECT_EQ(bool(file), c.ok);
    if (!c.ok) {
      EXPECT_EQ(listing.error().status(), 401);
      EXPECT_EQ(file.error().status(), 401);
      EXPECT_NE(file.error().text().find("status code 401"), std::string::npos);
      EXPECT_EQ(file.error().text().find("secret"), std::string::npos);
      EXPECT_EQ(listing.error().text().find("secret"), std::string::npos);
    }
  }
  std::lock_guard lock(server_.mu_);
  EXPECT_EQ(server_.auth_headers.front(), "");
  EXPECT_EQ(server_.auth_headers.back(), "Bearer right-token");
}

TEST_F(HubClientTest, DroppedConnectionKeepsThePartAndResumes) {
  server_.drop_next_body_after(1 << 20);
  auto c = client();
  auto first = c.model("org/model").get("weights.bin");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), Error::Kind::Transport);
  // Only the temporary name exists, holding a prefix of the file.
  EXPECT_FALSE(fs::exists(blob(big_)));
  EXPECT_FALSE(fs::exists(snapshot("weights.bin")));
  ASSERT_TRUE(fs::exists(partial(big_)));
  const std::string part = read_file(partial(big_));
  ASSERT_GT(part.size(), 0u);
  EXPECT_EQ(part, big_.substr(0, part.size()));

  fs::path p = unwrap(c.model("org/model").get("weights.bin"));
  EXPECT_EQ(read_file(p), big_);
  EXPECT_FALSE(fs::exists(partial(big_)));
  std::lock_guard lock(server_.mu_);
  EXPECT_EQ(server_.range_headers.back(), "bytes=" + std::to_string(part.size()) + "-");
}

TEST_F(HubClientTest, WrongChecksumIsRefusedAndThePartRemoved) {
  const std::string liar = hub::sha256_hex("something else");
  server_.add("org/model", "bad.bin", "actual contents", liar);
  auto r = client().model("org/model").get("bad.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Checksum);
  const fs::path b = repo_dir() / "blobs" / liar;
  fs::path part = b;
  part += ".part";
  EXPECT_FALSE(fs::exists(b));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(snapshot("bad.bin")));
}

TEST_F(HubClientTest, GitBlobHashOfSmallFilesIsChecked) {
  // git's blob id of "hello\n".
  server_.add("org/model", "good.txt", "hello\n", "ce013625030ba8dba906f756967f9e9ca394464a");
  server_.add("org/model", "bad.txt", "hullo\n", "ce013625030ba8dba906f756967f9e9ca394464a");
  auto bad = client().model("org/model").download("bad.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Checksum);
  EXPECT_EQ(read_file(unwrap(client().model("org/model").get("good.txt"))), "hello\n");
}

TEST_F(HubClientTest, OverlongPartialFileStartsOver) {
  hub_test::write_file(partial("nested"), "far too long for six bytes");
  fs::path p = unwrap(client().model("org/model").get("sub/dir/nested.txt"));
  EXPECT_EQ(read_file(p), "nested");
  std::lock_guard lock(server_.mu_);
  EXPECT_EQ(server_.range_headers.back(), "");
}

TEST_F(HubClientTest, OfflineUsesOnlyTheCache) {
  unwrap(client().model("org/model").get("config.json"));
  const int before = server_.requests;
  auto off = client(std::nullopt, true);
  EXPECT_EQ(read_file(unwrap(off.model("org/model").get("config.json"))), R"({"a":1})");
  auto missing = off.model("org/model").get("weights.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::Offline);
  EXPECT_FALSE(off.model("org/model").info());
  EXPECT_EQ(server_.requests, before);
}

TEST_F(HubClientTest, UnsafeFileNamesAreRefusedBeforeAnyRequest) {
  auto c = client();
  for (const char* name : {"../escape", "/abs", "a//b", "a/./b", "", "a/.."}) {
    SCOPED_TRACE(name);
    auto r = c.model("org/model").download(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Invalid);
  }
  hub::RepoRef bad{"org/model", hub::RepoType::Model, "../x"};
  EXPECT_FALSE(c.repo(bad).download("config.json"));
  EXPECT_EQ(server_.requests, 0);
}

TEST_F(HubClientTest, TokenWithLineBreakIsRefusedWithoutShowingIt) {
  auto b = hub::ClientBuilder(hub::Cache(cache_)).with_token("abc\r\nX-Evil: 1").build();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text().find("Evil"), std::string::npos);
}

TEST_F(HubClientTest, CacheViewFollowsRefsOrTakesACommitAsRevision) {
  hub_test::write_file(cache_ / "models--a--b" / "refs" / "main", "c0ffee\n");
  hub_test::write_file(cache_ / "models--a--b" / "snapshots" / "c0ffee" / "f.txt", "x");
  hub::Cache cache(cache_);
  EXPECT_TRUE(cache.model("a/b").repo().folder_name() == "models--a--b");
  EXPECT_TRUE(cache.model("a/b").get("f.txt"));
  EXPECT_FALSE(cache.model("a/b").get("g.txt"));
  EXPECT_TRUE(cache.repo({"a/b", hub::RepoType::Model, "c0ffee"}).get("f.txt"));
  EXPECT_FALSE(cache.repo({"a/b", hub::RepoType::Model, "dev"}).get("f.txt"));
  EXPECT_FALSE(cache.model("a/b").get("../refs/main"));
  EXPECT_EQ((hub::RepoRef{"d/e", hub::RepoType::Dataset, "main"}.folder_name()), "datasets--d--e");
}

TEST(HubEnvTest, OfflineSwitchValues) {
  struct Case {
    std::optional<std::string> value;
    bool offline;
  };
  for (const Case& c : {Case{" TRUE\n", true}, Case{"Yes", true}, Case{"on", true},
                        Case{"1", true}, Case{"0", false}, Case{"false", false},
                        Case{"", false}, Case{"2", false}, Case{"y", false},
                        Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    hub_test::ScopedEnv e("HF_HUB_OFFLINE", c.value);
    EXPECT_EQ(hub::offline_from_env(), c.offline);
  }
}

class HubEnvDirTest : public hub_test::TempDirTest {};

TEST_F(HubEnvDirTest, TokenAndCacheComeFromTheEnvironmentInOrder) {
  hub_test::ScopedEnv home("HF_HOME", dir_.string());
  hub_test::ScopedEnv cache("HF_HUB_CACHE", std::nullopt);
  hub_test::ScopedEnv t1("HF_TOKEN", std::nullopt);
  hub_test::ScopedEnv t2("HF_HUB_TOKEN", std::nullopt);
  EXPECT_EQ(hub::Cache::from_env().path(), dir_ / "hub");
  EXPECT_EQ(hub::token_from_env(), std::nullopt);
  hub_test::write_file(dir_ / "token", "  from-file\n");
  EXPECT_EQ(hub::token_from_env(), "from-file");
  {
    hub_test::ScopedEnv t("HF_HUB_TOKEN", "second");
    EXPECT_EQ(hub::token_from_env(), "second");
    hub_test::ScopedEnv u("HF_TOKEN", "first");
    EXPECT_EQ(hub::token_from_env(), "first");
  }
  hub_test::ScopedEnv c2("HF_HUB_CACHE", (dir_ / "elsewhere").string());
  EXPECT_EQ(hub::Cache::from_env().path(), dir_ / "elsewhere");
}

}  // namespace
