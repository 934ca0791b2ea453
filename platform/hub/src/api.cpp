#include "hub/api.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "hub/digest.h"

namespace fs = std::filesystem;

namespace hub {

struct ClientState {
  ClientBuilder settings;
  HttpClient http;
};

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

std::optional<fs::path> home_dir() {
  if (auto h = env("HOME")) return fs::path(*h);
  return std::nullopt;
}

fs::path hub_home() {
  if (auto h = env("HF_HOME")) return fs::path(*h);
  if (auto h = home_dir()) return *h / ".cache" / "huggingface";
  return fs::path(".cache") / "huggingface";
}

// A relative path of plain components: nothing that could leave the folder
// it is joined to.
bool safe_relative(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Commit ids and hashes become single path components.
bool safe_name(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.size() > 255) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

bool is_hex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

// "W/\"abc\"" -> "abc"
std::string strip_etag(std::string e) {
  if (e.starts_with("W/")) e.erase(0, 2);
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  return e;
}

std::string escape_path(std::string_view p) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = p.find('/', start);
    out += url_escape(p.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    out.push_back('/');
    start = end + 1;
  }
  return out;
}

std::string_view type_plural(RepoType t) {
  switch (t) {
    case RepoType::Model: return "models";
    case RepoType::Dataset: return "datasets";
    case RepoType::Space: return "spaces";
  }
  return "models";
}

Error io_error(const std::string& what, const fs::path& p, int err) {
  return Error(Error::Kind::Io, what + " `" + p.string() + "`: " + std::strerror(err));
}

// Writes a small file through a temporary name in the same folder.
Result<void> write_atomic(const fs::path& p, std::string_view text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return tl::unexpected(io_error("cannot create", p.parent_path(), ec.value()));
  fs::path tmp = p;
  // Unique per process and call: concurrent writers never share a temporary.
  static std::atomic<uint64_t> counter{0};
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.flush()) return tl::unexpected(io_error("cannot write", tmp, errno));
  }
  fs::rename(tmp, p, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return tl::unexpected(io_error("cannot rename into", p, ec.value()));
  }
  return {};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The hash a blob name announces: SHA-256 for 64 hex digits, the git blob
// SHA-1 ("blob <size>\0" + contents) for 40 when the size is known.
struct Check {
  std::optional<Digest::Algorithm> algorithm;
  std::optional<uint64_t> size;

  std::optional<Digest> start() const {
    if (!algorithm) return std::nullopt;
    Digest d(*algorithm);
    if (*algorithm == Digest::Algorithm::Sha1) {
      std::string prefix = "blob " + std::to_string(*size);
      prefix.push_back('\0');
      d.update(std::string_view(prefix));
    }
    return d;
  }
};

Check check_for(const std::string& etag, std::optional<uint64_t> size) {
  if (is_hex(etag, 64)) return {Digest::Algorithm::Sha256, size};
  if (is_hex(etag, 40) && size) return {Digest::Algorithm::Sha1, size};
  return {std::nullopt, size};
}

void stderr_progress(const std::string& file, uint64_t done, uint64_t total) {
  static thread_local int last = -1;
  int pct = total ? static_cast<int>(done * 100 / total) : -1;
  if (pct == last && done != total) return;
  last = pct;
  if (total)
    std::fprintf(stderr, "\r%s: %d%% (%llu / %llu MB)", file.c_str(), pct,
                 static_cast<unsigned long long>(done >> 20),
                 static_cast<unsigned long long>(total >> 20));
  else
    std::fprintf(stderr, "\r%s: %llu MB", file.c_str(),
                 static_cast<unsigned long long>(done >> 20));
  if (total && done >= total) std::fputc('\n', stderr);
}

}  // namespace

// ---- repositories and the cache ----

std::string RepoRef::folder_name() const {
  std::string out(type_plural(type));
  out += "--";
  for (char c : id) {
    if (c == '/')
      out += "--";
    else
      out.push_back(c);
  }
  return out;
}

CacheRepo::CacheRepo(fs::path cache_root, RepoRef repo)
    : root_(std::move(cache_root)), repo_(std::move(repo)) {}

fs::path CacheRepo::folder() const { return root_ / repo_.folder_name(); }

std::optional<fs::path> CacheRepo::get(const std::string& file) const {
  if (!safe_relative(file) || !safe_relative(repo_.revision)) return std::nullopt;
  std::string commit = repo_.revision;
  if (auto ref = read_text(folder() / "refs" / repo_.revision)) commit = trim(*ref);
  if (!safe_relative(commit)) return std::nullopt;
  fs::path p = folder() / "snapshots" / commit / file;
  std::error_code ec;
  if (fs::exists(p, ec)) return p;
  return std::nullopt;
}

Cache Cache::from_env() {
  if (auto c = env("HF_HUB_CACHE")) return Cache(fs::path(*c));
  return Cache(hub_home() / "hub");
}

std::string endpoint_from_env() {
  std::string e = env("HF_ENDPOINT").value_or("https://huggingface.co");
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

std::optional<std::string> token_from_env() {
  if (auto t = env("HF_TOKEN")) return trim(*t);
  if (auto t = env("HF_HUB_TOKEN")) return trim(*t);
  if (auto t = read_text(hub_home() / "token")) {
    std::string s = trim(*t);
    if (!s.empty()) return s;
  }
  return std::nullopt;
}

bool offline_from_env() {
  auto v = env("HF_HUB_OFFLINE");
  if (!v) return false;
  std::string s = trim(*v);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

// ---- builder ----

ClientBuilder::ClientBuilder(Cache cache)
    : cache_(std::move(cache)), endpoint_(endpoint_from_env()) {}

ClientBuilder ClientBuilder::from_env() {
  ClientBuilder b(Cache::from_env());
  b.token_ = token_from_env();
  b.offline_ = offline_from_env();
  return b;
}

ClientBuilder& ClientBuilder::with_cache_dir(fs::path dir) {
  cache_ = Cache(std::move(dir));
  return *this;
}
ClientBuilder& ClientBuilder::with_endpoint(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  endpoint_ = std::move(endpoint);
  return *this;
}
ClientBuilder& ClientBuilder::with_token(std::optional<std::string> token) {
  token_ = std::move(token);
  return *this;
}
ClientBuilder& ClientBuilder::with_offline(bool offline) {
  offline_ = offline;
  return *this;
}
ClientBuilder& ClientBuilder::with_progress(bool progress) {
  progress_ = progress;
  return *this;
}
ClientBuilder& ClientBuilder::with_progress_callback(ProgressFn fn) {
  progress_fn_ = std::move(fn);
  return *this;
}
ClientBuilder& ClientBuilder::with_http_options(HttpOptions options) {
  http_ = std::move(options);
  return *this;
}

Result<Client> ClientBuilder::build() const {
  if (token_ && std::any_of(token_->begin(), token_->end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      }))
    // A line break in a token would smuggle headers into every request.
    return tl::unexpected(Error(Error::Kind::Invalid, "the access token holds control characters"));
  if (!endpoint_.starts_with("http://") && !endpoint_.starts_with("https://"))
    return tl::unexpected(
        Error(Error::Kind::Invalid, "the hub endpoint `" + endpoint_ + "` is not an http(s) URL"));
  auto state = std::make_shared<ClientState>(ClientState{*this, HttpClient(http_)});
  return Client(std::move(state));
}

Repo Client::repo(RepoRef repo) const { return Repo(state_, std::move(repo)); }
Repo Client::model(std::string id) const { return repo(RepoRef::model(std::move(id))); }
const Cache& Client::cache() const { return state_->settings.cache_; }
const std::string& Client::endpoint() const { return state_->settings.endpoint_; }

// ---- one repository ----

std::vector<std::string> Repo::auth_headers() const {
  std::vector<std::string> h;
  if (client_->settings.token_ && !client_->settings.token_->empty())
    h.push_back("Authorization: Bearer " + *client_->settings.token_);
  return h;
}

std::string Repo::url(const std::string& file) const {
  std::string u = client_->settings.endpoint_;
  if (repo_.type != RepoType::Model) {
    u += '/';
    u += type_plural(repo_.type);
  }
  u += '/' + escape_path(repo_.id) + "/resolve/" + url_escape(repo_.revision) + '/' +
       escape_path(file);
  return u;
}

Result<RepoInfo> Repo::info() const {
  if (client_->settings.offline_)
    return tl::unexpected(Error(Error::Kind::Offline, "offline mode: cannot list `" + repo_.id + "`"));
  std::string u = client_->settings.endpoint_ + "/api/" + std::string(type_plural(repo_.type)) +
                  '/' + escape_path(repo_.id) + "/revision/" + url_escape(repo_.revision);
  auto reply = client_->http.get(u, auth_headers());
  if (!reply) return tl::unexpected(reply.error());
  RepoInfo info;
  try {
    auto j = nlohmann::json::parse(reply->body);
    if (auto it = j.find("sha"); it != j.end() && it->is_string()) info.sha = *it;
    for (const auto& s : j.at("siblings")) info.siblings.push_back({s.at("rfilename").get<std::string>()});
  } catch (const std::exception& e) {
    return tl::unexpected(
        Error(Error::Kind::Json, "unexpected repository information from " + u + ": " + e.what()));
  }
  return info;
}

Result<fs::path> Repo::get(const std::string& file) const {
  CacheRepo cached = client_->settings.cache_.repo(repo_);
  if (auto p = cached.get(file)) return *p;
  if (client_->settings.offline_)
    return tl::unexpected(Error(Error::Kind::Offline, "offline mode: `" + file + "` of `" +
                                                          repo_.id + "` is not in the cache"));
  return download(file);
}

Result<fs::path> Repo::download(const std::string& file) const {
  if (!safe_relative(file))
    return tl::unexpected(Error(Error::Kind::Invalid, "invalid file name `" + file + "`"));
  if (!safe_relative(repo_.revision))
    return tl::unexpected(Error(Error::Kind::Invalid, "invalid revision `" + repo_.revision + "`"));
  if (client_->settings.offline_)
    return tl::unexpected(Error(Error::Kind::Offline, "offline mode: cannot download `" + file + "`"));

  const std::string u = url(file);
  auto meta = client_->http.head(u, auth_headers(), false);
  if (!meta) return tl::unexpected(meta.error());
  const bool redirect = meta->status >= 300 && meta->status < 400;
  auto commit = meta->header("x-repo-commit");
  auto etag = meta->header("x-linked-etag");
  if (!etag) etag = meta->header("etag");
  if (!commit || !etag)
    return tl::unexpected(Error(Error::Kind::Header, "the reply for " + u +
                                                         " lacks the commit or the file hash"));
  std::string blob_name = strip_etag(*etag);
  if (!safe_name(*commit) || !safe_name(blob_name))
    return tl::unexpected(Error(Error::Kind::Header, "the reply for " + u +
                                                         " names an unusable commit or hash"));
  std::optional<uint64_t> size;
  auto size_text = meta->header("x-linked-size");
  if (!size_text && !redirect) size_text = meta->header("content-length");
  if (size_text) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(size_text->c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0' && !size_text->empty()) size = v;
  }

  const CacheRepo cached = client_->settings.cache_.repo(repo_);
  const fs::path folder = cached.folder();
  if (repo_.revision != *commit) {
    auto ok = write_atomic(folder / "refs" / repo_.revision, *commit);
    if (!ok) return tl::unexpected(ok.error());
  }
  const fs::path pointer = folder / "snapshots" / *commit / file;
  std::error_code ec;
  if (fs::exists(pointer, ec)) return pointer;

  const fs::path blob = folder / "blobs" / blob_name;
  if (!fs::exists(blob, ec)) {
    auto fetched = fetch_blob(file, u, blob, blob_name, size);
    if (!fetched) return tl::unexpected(fetched.error());
  }

  fs::create_directories(pointer.parent_path(), ec);
  if (ec) return tl::unexpected(io_error("cannot create", pointer.parent_path(), ec.value()));
  // A dangling link (its blob removed by hand) is replaced.
  if (fs::is_symlink(fs::symlink_status(pointer, ec)) && !fs::exists(pointer, ec))
    fs::remove(pointer, ec);
  fs::create_symlink(fs::relative(blob, pointer.parent_path()), pointer, ec);
  // Another download of the same file may have placed it first.
  if (ec == std::errc::file_exists && fs::exists(pointer)) return pointer;
  if (ec) {
    // File systems without links get a copy.
    fs::copy_file(blob, pointer, fs::copy_options::overwrite_existing, ec);
    if (ec) return tl::unexpected(io_error("cannot place", pointer, ec.value()));
  }
  return pointer;
}

Result<fs::path> Repo::fetch_blob(const std::string& file, const std::string& url,
                                  const fs::path& blob, const std::string& etag,
                                  std::optional<uint64_t> size) const {
  std::error_code ec;
  fs::create_directories(blob.parent_path(), ec);
  if (ec) return tl::unexpected(io_error("cannot create", blob.parent_path(), ec.value()));
  fs::path tmp = blob;
  tmp += ".part";
  Fd f;
  f.fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (f.fd < 0) return tl::unexpected(io_error("cannot open", tmp, errno));
  // Another process downloading the same blob holds this lock until it has
  // renamed the file; we then find the blob and are done.
  while (::flock(f.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return tl::unexpected(io_error("cannot lock", tmp, errno));
  }
  if (fs::exists(blob, ec)) {
    struct stat st{};
    if (::fstat(f.fd, &st) == 0 && st.st_size == 0) fs::remove(tmp, ec);
    return blob;
  }

  const Check check = check_for(etag, size);
  auto start_digest = [&]() -> std::unique_ptr<BackgroundDigest> {
    auto d = check.start();
    return d ? std::make_unique<BackgroundDigest>(std::move(*d)) : nullptr;
  };
  std::unique_ptr<BackgroundDigest> digest = start_digest();
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return tl::unexpected(io_error("cannot read", tmp, errno));
  uint64_t done = static_cast<uint64_t>(st.st_size);
  auto restart = [&]() -> bool {
    done = 0;
    digest = start_digest();
    return ::ftruncate(f.fd, 0) == 0 && ::lseek(f.fd, 0, SEEK_SET) == 0;
  };
  if (size && done > *size && !restart()) return tl::unexpected(io_error("cannot truncate", tmp, errno));
  if (done > 0 && digest) {
    // Resuming: the hash covers the bytes already on disk.
    std::vector<char> buf(1 << 20);
    uint64_t left = done;
    ::lseek(f.fd, 0, SEEK_SET);
    while (left > 0) {
      ssize_t n = ::read(f.fd, buf.data(), std::min<uint64_t>(left, buf.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return tl::unexpected(io_error("cannot read", tmp, n < 0 ? errno : EIO));
      digest->update(std::span<const char>(buf.data(), static_cast<size_t>(n)));
      left -= static_cast<uint64_t>(n);
    }
  }
  ::lseek(f.fd, 0, SEEK_END);

  const auto& settings = client_->settings;
  ProgressFn progress = settings.progress_fn_;
  if (!progress && settings.progress_) progress = stderr_progress;
  const uint64_t total = size.value_or(0);

  if (!size || done < *size) {
    std::vector<std::string> headers = auth_headers();
    const uint64_t start = done;
    constexpr uint64_t kFlushStep = 32u << 20;
    uint64_t flushed = done;
    if (start > 0) headers.push_back("Range: bytes=" + std::to_string(start) + "-");
    StreamSink sink;
    sink.on_head = [&](long status, const Headers& h) {
      if (start == 0) return true;
      if (status == 206) {
        for (const auto& [k, v] : h)
          if (k == "content-range" && !v.starts_with("bytes " + std::to_string(start) + "-"))
            return sink.fail(Error(Error::Kind::Transport,
                                   "the server resumed " + url + " at the wrong place"));
        return true;
      }
      // The server ignored the range: start over.
      if (!restart()) return sink.fail(io_error("cannot truncate", tmp, errno));
      flushed = 0;
      return true;
    };
    sink.on_data = [&](std::span<const char> chunk) {
      if (!write_all(f.fd, chunk.data(), chunk.size()))
        return sink.fail(io_error("cannot write", tmp, errno));
      if (digest) digest->update(chunk);
      done += chunk.size();
      if (done - flushed >= kFlushStep) {
        // Start write-back as we go, so the fsync before the rename finds
        // little left to do instead of a whole model file.
        ::sync_file_range(f.fd, static_cast<off_t>(flushed), static_cast<off_t>(done - flushed),
                          SYNC_FILE_RANGE_WRITE);
        flushed = done;
      }
      if (size && done > *size)
        return sink.fail(Error(Error::Kind::Size, "the server sent more than the announced " +
                                                      std::to_string(*size) + " bytes of " + url));
      if (progress) progress(file, done, total);
      return true;
    };
    auto got = client_->http.stream(url, headers, sink);
    if (!got) {
      // Too long or garbled: useless for a resume.
      if (got.error().kind() == Error::Kind::Size) fs::remove(tmp, ec);
      // Anything else keeps the partial file for the next attempt.
      return tl::unexpected(got.error());
    }
  } else if (progress) {
    progress(file, done, total);
  }

  if (size && done != *size)
    return tl::unexpected(Error(Error::Kind::Size, "downloaded " + std::to_string(done) +
                                                       " of the announced " + std::to_string(*size) +
                                                       " bytes of " + url));
  if (digest) {
    std::string got = digest->hex();
    if (got != etag) {
      fs::remove(tmp, ec);
      return tl::unexpected(Error(Error::Kind::Checksum, "checksum mismatch for " + url +
                                                             ": expected " + etag + ", got " + got));
    }
  }
  if (::fsync(f.fd) != 0) return tl::unexpected(io_error("cannot flush", tmp, errno));
  if (::rename(tmp.c_str(), blob.c_str()) != 0)
    return tl::unexpected(io_error("cannot rename into", blob, errno));
  return blob;
}

}  // namespace hub
