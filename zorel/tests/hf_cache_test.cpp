#include "hf_cache.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zorel {
namespace {

namespace fs = std::filesystem;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;
using zorel_test::LogCapture;
using zorel_test::ScopedEnv;
using zorel_test::TempDir;

constexpr const char* kRepo = "org/name";
constexpr const char* kRev = "0123abcd";
constexpr const char* kFile = "model-Q4_K_M.gguf";

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry under `root`: its type, link target or content, size, mode and
// modification time, so two listings are equal only when nothing changed.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::ostringstream d;
    d << "mode=" << st.st_mode << " nlink=" << st.st_nlink << " mtime=" << st.st_mtim.tv_sec << "."
      << st.st_mtim.tv_nsec;
    if (S_ISLNK(st.st_mode)) {
      d << " link=" << fs::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      d << " size=" << st.st_size << " content=" << read_file(p);
    }
    out[fs::relative(p, root).string()] = d.str();
  }
  return out;
}

class HfCacheTest : public ::testing::Test {
 protected:
  HfCacheTest()
      : env_("HUGGINGFACE_HUB_CACHE", dir_.path().c_str()),
        repo_(dir_.path() / "models--org--name"),
        blobs_(repo_ / "blobs"),
        snap_(repo_ / "snapshots" / kRev) {}

  // A complete download: one blob, the snapshot link to it, refs/main.
  void healthy() {
    write_file(blobs_ / "blobhash", "weights");
    fs::create_directories(snap_);
    fs::create_symlink("../../blobs/blobhash", snap_ / kFile);
    write_file(repo_ / "refs" / "main", kRev);
  }

  void repair_all() {
    clean_stale_lock_files(kRepo);
    repair_hf_cache_symlinks(kRepo);
    ensure_snapshot_entries(kRepo, {kFile});
  }

  TempDir dir_;
  ScopedEnv env_;
  fs::path repo_, blobs_, snap_;
};

TEST(HfCachePath, RepositoryFolderNames) {
  TempDir dir;
  ScopedEnv env("HUGGINGFACE_HUB_CACHE", dir.path().c_str());
  const std::pair<const char*, const char*> cases[] = {
      {"org/name", "models--org--name"}, {"a/b/c", "models--a--b--c"}, {"plain", "models--plain"}};
  for (const auto& [id, folder] : cases) {
    const auto p = model_cache_path(id);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, dir.path() / folder) << id;
  }
}

TEST(HfCachePath, FallsBackToHfHomeWhenTheFirstCandidateCannotBeCreated) {
  TempDir dir;
  write_file(dir.path() / "a-file", "x");
  ScopedEnv cache("HUGGINGFACE_HUB_CACHE", (dir.path() / "a-file" / "sub").c_str());
  ScopedEnv home("HF_HOME", (dir.path() / "home").c_str());
  const auto found = hf_cache_dir();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir.path() / "home" / "hub");
  EXPECT_TRUE(fs::is_directory(*found));
}

TEST_F(HfCacheTest, HealthyFolderIsLeftExactlyAsItWas) {
  healthy();
  write_file(blobs_ / "other.part", "half");  // a download without its blob yet
  const auto before = tree(dir_.path());
  repair_all();
  EXPECT_EQ(tree(dir_.path()), before);
}

TEST_F(HfCacheTest, RepairsEveryKindOfFault) {
  write_file(blobs_ / "blobhash", "weights");
  write_file(blobs_ / "blobhash.lock", "");       // stale lock
  write_file(blobs_ / "blobhash.part", "weig");   // finished partial download
  fs::create_directories(snap_);
  fs::create_symlink("../../blobs/gone", snap_ / "tokenizer.json");  // broken link
  // No refs/main and no entry for the model file.
  repair_all();

  EXPECT_FALSE(fs::exists(blobs_ / "blobhash.lock"));
  EXPECT_FALSE(fs::exists(blobs_ / "blobhash.part"));
  EXPECT_FALSE(fs::is_symlink(snap_ / "tokenizer.json"));
  EXPECT_EQ(read_file(snap_ / "tokenizer.json"), "weights");
  EXPECT_EQ(read_file(repo_ / "refs" / "main"), kRev);
  EXPECT_EQ(read_file(snap_ / kFile), "weights");
  EXPECT_TRUE(fs::equivalent(snap_ / kFile, blobs_ / "blobhash"));  // a hard link, not a copy

  // Repaired once, the folder is healthy: a second pass changes nothing.
  const auto after = tree(dir_.path());
  repair_all();
  EXPECT_EQ(tree(dir_.path()), after);
}

TEST_F(HfCacheTest, StaleFileRules) {
  write_file(blobs_ / "abc", "content");
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      {"abc.lock", false},       // fresh or old, a lock goes
      {"abc.LOCK", true},        // the test is case-sensitive
      {".lock", true},           // no extension at all
      {"abc.part", false},       // its blob is complete
      {"xyz.part", true},        // no blob yet
      {"abc.sync.part", true},   // stem abc.sync has no blob
  };
  for (const auto& c : cases) write_file(blobs_ / c.name, "x");
  LogCapture logs({"zorel::hf_cache"});
  clean_stale_lock_files(kRepo);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(blobs_ / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::exists(blobs_ / "abc"));
  EXPECT_TRUE(logs.has(info, "Removing stale lock file: " + (blobs_ / "abc.lock").string()));
  EXPECT_TRUE(logs.has(info, "Removing stale .part file (1 bytes, complete blob exists): " +
                                 (blobs_ / "abc.part").string()));
  EXPECT_TRUE(logs.has(debug, "Keeping .part file (1 bytes, no complete blob yet): " +
                                  (blobs_ / "xyz.part").string()));
}

TEST_F(HfCacheTest, BrokenLinkIsReplacedByItsNamedBlob) {
  write_file(blobs_ / "aaa", "A");
  write_file(blobs_ / "bbb", "B");
  fs::create_directories(snap_);
  // The link points at bbb through a path that no longer resolves.
  fs::create_symlink("../../elsewhere/bbb", snap_ / "f.bin");
  fs::create_symlink("../../blobs/zzz", snap_ / "g.bin");
  LogCapture logs({"zorel::hf_cache"});
  repair_hf_cache_symlinks(kRepo);

  EXPECT_FALSE(fs::is_symlink(snap_ / "f.bin"));
  EXPECT_TRUE(fs::equivalent(snap_ / "f.bin", blobs_ / "bbb"));
  // Two blobs and no match: the entry stays, with a warning naming it.
  EXPECT_TRUE(fs::is_symlink(snap_ / "g.bin"));
  EXPECT_TRUE(logs.has(
      warn, "repair_hf_cache_symlinks: broken symlink for 'g.bin' but no matching blob found"));
  EXPECT_TRUE(logs.has(info, "repair_hf_cache_symlinks: replacing broken symlink with copy: " +
                                 (blobs_ / "bbb").string() + " \u2192 " +
                                 (snap_ / "f.bin").string()));
}

TEST_F(HfCacheTest, OneBlobRepairsEveryBrokenEntryOfEverySnapshot) {
  write_file(blobs_ / "only", "O");
  write_file(blobs_ / "only.lock", "");  // locks are not repair sources
  for (const char* rev : {"r1", "r2"}) {
    fs::create_directories(repo_ / "snapshots" / rev);
    fs::create_symlink("../../blobs/missing", repo_ / "snapshots" / rev / "x");
  }
  repair_hf_cache_symlinks(kRepo);
  for (const char* rev : {"r1", "r2"})
    EXPECT_EQ(read_file(repo_ / "snapshots" / rev / "x"), "O") << rev;
}

TEST_F(HfCacheTest, RefsMainIsWrittenOnceAndNeverRewritten) {
  write_file(blobs_ / "b", "B");
  fs::create_directories(repo_ / "snapshots" / "s1");
  fs::create_directories(repo_ / "snapshots" / "s2");
  repair_hf_cache_symlinks(kRepo);
  const std::string first = read_file(repo_ / "refs" / "main");
  EXPECT_TRUE(first == "s1" || first == "s2") << first;  // the first one listed

  write_file(repo_ / "refs" / "main", "kept\n");
  repair_hf_cache_symlinks(kRepo);
  EXPECT_EQ(read_file(repo_ / "refs" / "main"), "kept\n");
}

TEST_F(HfCacheTest, SnapshotFillingFollowsRefsMain) {
  write_file(blobs_ / "blob", "W");
  write_file(repo_ / "refs" / "main", std::string(kRev) + "\n");
  LogCapture logs({"zorel::hf_cache"});
  ensure_snapshot_entries(kRepo, {kFile});
  EXPECT_TRUE(fs::equivalent(snap_ / kFile, blobs_ / "blob"));
  EXPECT_TRUE(logs.has(info, std::string("ensure_snapshot_entries: hard-linked ") + kFile +
                                 " \u2192 blob"));
}

TEST_F(HfCacheTest, SnapshotFillingDoesNothingWithoutOneUsableBlob) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> setup;
  };
  const Case cases[] = {
      {"blank refs/main",
       [](const fs::path& repo) {
         write_file(repo / "blobs" / "b", "W");
         write_file(repo / "refs" / "main", "  \n");
       }},
      {"zero-byte blob",
       [](const fs::path& repo) {
         write_file(repo / "blobs" / "b", "");
         write_file(repo / "refs" / "main", kRev);
       }},
      {"blob that is a link",
       [](const fs::path& repo) {
         write_file(repo / "real", "W");
         fs::create_directories(repo / "blobs");
         fs::create_symlink("../real", repo / "blobs" / "b");
         write_file(repo / "refs" / "main", kRev);
       }},
      {"two blobs",
       [](const fs::path& repo) {
         write_file(repo / "blobs" / "b1", "W");
         write_file(repo / "blobs" / "b2", "V");
         write_file(repo / "refs" / "main", kRev);
       }},
      {"refs/main pointing outside snapshots",
       [](const fs::path& repo) {
         write_file(repo / "blobs" / "b", "W");
         write_file(repo / "refs" / "main", "../../escape");
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(repo_);
    c.setup(repo_);
    ensure_snapshot_entries(kRepo, {kFile});
    EXPECT_FALSE(fs::exists(snap_ / kFile)) << c.what;
    EXPECT_FALSE(fs::exists(dir_.path() / "escape")) << c.what;
    EXPECT_FALSE(fs::exists(repo_.parent_path().parent_path() / "escape")) << c.what;
  }
}

TEST_F(HfCacheTest, SnapshotFillingUsesTheFirstSnapshotWhenRefsMainIsUnreadable) {
  write_file(blobs_ / "blob", "W");
  fs::create_directories(snap_);
  ensure_snapshot_entries(kRepo, {kFile});
  EXPECT_EQ(read_file(snap_ / kFile), "W");
}

TEST(HfCacheMissing, NoRepositoryFolderIsNotAnError) {
  TempDir dir;
  ScopedEnv env("HUGGINGFACE_HUB_CACHE", dir.path().c_str());
  clean_stale_lock_files("no/such");
  repair_hf_cache_symlinks("no/such");
  ensure_snapshot_entries("no/such", {"f"});
  EXPECT_FALSE(fs::exists(dir.path() / "models--no--such"));
}

}  // namespace
}  // namespace zorel
