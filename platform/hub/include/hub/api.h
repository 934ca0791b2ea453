// The model-hub client: repository listings and file downloads into the hub
// cache.
//
// Cache layout (shared with other hub tools), for a model repository org/name:
//   <cache>/models--org--name/blobs/<etag>            file contents, named by hash
//   <cache>/models--org--name/refs/<revision>          the commit a revision points at
//   <cache>/models--org--name/snapshots/<commit>/<file> -> ../../blobs/<etag>
// A download is written to blobs/<etag>.part, resumed from there after a
// dropped connection, checked against the announced size and hash, and only
// then renamed to its blob name: no half-written file ever has a final name.
//
// Objects are immutable after build(); every operation may run on any thread.
// Two processes downloading the same blob take turns through a file lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/error.h"
#include "hub/http.h"

namespace hub {

enum class RepoType : uint8_t { Model, Dataset, Space };

// A repository at a revision.
struct RepoRef {
  std::string id;  // "org/name"
  RepoType type = RepoType::Model;
  std::string revision = "main";

  static RepoRef model(std::string id) { return {std::move(id), RepoType::Model, "main"}; }
  // The cache folder name: "models--org--name" ("datasets--", "spaces--").
  std::string folder_name() const;
};

// The cache view of one repository at one revision. Reads only.
class CacheRepo {
 public:
  CacheRepo(std::filesystem::path cache_root, RepoRef repo);

  const RepoRef& repo() const { return repo_; }
  std::filesystem::path folder() const;  // <cache>/<folder_name>
  // The path of a cached file when refs/<revision> names a commit (or the
  // revision is itself a snapshot name) and the snapshot holds the file.
  std::optional<std::filesystem::path> get(const std::string& file) const;

 private:
  std::filesystem::path root_;
  RepoRef repo_;
};

// A cache root.
class Cache {
 public:
  explicit Cache(std::filesystem::path root) : root_(std::move(root)) {}
  // HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub.
  static Cache from_env();
  const std::filesystem::path& path() const { return root_; }
  CacheRepo repo(RepoRef repo) const { return CacheRepo(root_, std::move(repo)); }
  CacheRepo model(std::string id) const { return repo(RepoRef::model(std::move(id))); }

 private:
  std::filesystem::path root_;
};

// Progress of one file: bytes done (resumed bytes included) and the total,
// 0 when unknown. Called on the downloading thread.
using ProgressFn = std::function<void(const std::string& file, uint64_t done, uint64_t total)>;

struct Sibling {
  std::string rfilename;
};
struct RepoInfo {
  std::string sha;
  std::vector<Sibling> siblings;
};

// Environment settings of the hub tools; unset or empty variables are unset.
// The endpoint: HF_ENDPOINT, else https://huggingface.co.
std::string endpoint_from_env();
// The token: HF_TOKEN, else HF_HUB_TOKEN, else the file "token" in the hub
// home ($HF_HOME, else ~/.cache/huggingface), trimmed.
std::optional<std::string> token_from_env();
// HF_HUB_OFFLINE is 1, true, yes or on (any case, surrounding spaces allowed).
bool offline_from_env();

class Client;

class ClientBuilder {
 public:
  explicit ClientBuilder(Cache cache);
  // Cache, endpoint, token and offline mode from the environment.
  static ClientBuilder from_env();

  ClientBuilder& with_cache_dir(std::filesystem::path dir);
  ClientBuilder& with_endpoint(std::string endpoint);
  ClientBuilder& with_token(std::optional<std::string> token);
  // Offline: files come from the cache only; listings fail.
  ClientBuilder& with_offline(bool offline);
  // progress on: a one-line display on standard error unless a callback is set.
  ClientBuilder& with_progress(bool progress);
  ClientBuilder& with_progress_callback(ProgressFn fn);
  ClientBuilder& with_http_options(HttpOptions options);
  Result<Client> build() const;

 private:
  friend class Client;
  friend class Repo;
  Cache cache_;
  std::string endpoint_;
  std::optional<std::string> token_;
  bool offline_ = false;
  bool progress_ = false;
  ProgressFn progress_fn_;
  HttpOptions http_;
};

class Repo;

struct ClientState;

// A built client; cheap to copy (shared, immutable settings).
class Client {
 public:
  Repo repo(RepoRef repo) const;
  Repo model(std::string id) const;
  const Cache& cache() const;
  const std::string& endpoint() const;

 private:
  friend class ClientBuilder;
  explicit Client(std::shared_ptr<const ClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<const ClientState> state_;
};

// One repository at one revision, bound to a client.
class Repo {
 public:
  const RepoRef& ref() const { return repo_; }
  // The download URL of a file.
  std::string url(const std::string& file) const;
  // The local path of a file: from the cache when this revision's snapshot
  // already holds it, else downloaded (resumed when a partial file exists).
  Result<std::filesystem::path> get(const std::string& file) const;
  // Always asks the server for the file's current commit and hash first.
  Result<std::filesystem::path> download(const std::string& file) const;
  // The repository's information with its file list.
  Result<RepoInfo> info() const;

 private:
  friend class Client;
  Repo(std::shared_ptr<const ClientState> client, RepoRef repo)
      : client_(std::move(client)), repo_(std::move(repo)) {}
  std::vector<std::string> auth_headers() const;
  Result<std::filesystem::path> fetch_blob(const std::string& file, const std::string& url,
                                           const std::filesystem::path& blob,
                                           const std::string& etag,
                                           std::optional<uint64_t> size) const;
  std::shared_ptr<const ClientState> client_;
  RepoRef repo_;
};

}  // namespace hub
