#include "update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <webview/log.h>

#include "net/http.h"
#include "update/bundle.h"

namespace zorel_zorel_lib::update {

namespace fs = std::filesystem;

namespace {

auto log() { return webview::logger("zorel_zorel_lib::update"); }

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_without_zero) {
  std::vector<std::string> out;
  while (true) {
    auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
        return std::nullopt;
    if (numeric_without_zero && is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

int compare_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = is_digits(a[i]), bn = is_digits(b[i]);
    if (an && bn) {
      // Compare by length first: no leading zeros, so longer is larger.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else if (int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

int two(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || !is_digits(s.substr(at, 2))) return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string system_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version v;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto b = identifiers(text.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = std::move(*b);
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto p = identifiers(text.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.pre = std::move(*p);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release sorts before its release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_ids(a.pre, b.pre); c != 0) return c;
  return compare_ids(a.build, b.build);
}

std::string to_string(const Version& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) s += (i == 0 ? "-" : ".") + v.pre[i];
  for (std::size_t i = 0; i < v.build.size(); ++i) s += (i == 0 ? "+" : ".") + v.build[i];
  return s;
}

bool is_rfc3339(std::string_view s) {
  // YYYY-MM-DD T HH:MM:SS [.fraction] (Z | +HH:MM | -HH:MM)
  if (s.size() < 20 || !is_digits(s.substr(0, 4)) || s[4] != '-' || s[7] != '-') return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (s[13] != ':' || s[16] != ':') return false;
  int year = std::stoi(std::string(s.substr(0, 4)));
  int month = two(s, 5), day = two(s, 8), hour = two(s, 11), minute = two(s, 14), second = two(s, 17);
  if (month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 60)
    return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > days[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  std::string_view zone = s.substr(at);
  if (zone == "Z" || zone == "z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  int zh = two(zone, 1), zm = two(zone, 4);
  return zh >= 0 && zh <= 23 && zm >= 0 && zm <= 59;
}

webview::Result<Updater> Updater::create(UpdaterConfig config) {
  if (config.endpoints.empty() || config.endpoints.front().empty())
    return webview::fail("no update endpoint is configured");
  if (config.pubkey.empty()) return webview::fail("no update public key is configured");
  auto key = minisign::decode_public_key(config.pubkey);
  if (!key) return webview::fail("the update public key is unusable: " + key.error());
  auto current = parse_version(config.current_version);
  if (!current) return webview::fail("the running version is not a semantic version: " + config.current_version);
  return Updater(std::move(config), *key, std::move(*current));
}

std::string Updater::endpoint_url(const std::string& endpoint) const {
  std::string url = endpoint;
  const std::pair<const char*, std::string> fills[] = {
      {"current_version", percent_encode(config_.current_version)},
      {"target", percent_encode(config_.target)},
      {"arch", percent_encode(config_.arch)},
      {"bundle_type", percent_encode(config_.bundle_type)},
  };
  for (const auto& [name, value] : fills) {
    replace_all(url, std::string("{{") + name + "}}", value);
    replace_all(url, std::string("%7B%7B") + name + "%7D%7D", value);
  }
  return url;
}

webview::Result<Updater::Reply> Updater::parse_reply(const nlohmann::json& reply) {
  if (!reply.is_object()) return webview::fail("the update reply is not a JSON object");
  auto version_text = string_member(reply, "version");
  if (!version_text) return webview::fail("the update reply has no version");
  auto version = parse_version(*version_text);
  if (!version) return webview::fail("the update reply's version is not a semantic version: " + *version_text);
  Reply r;
  r.release.version = std::move(*version);
  if (auto it = reply.find("notes"); it != reply.end() && !it->is_null()) {
    if (!it->is_string()) return webview::fail("the update reply's notes are not text");
    r.release.notes = it->get<std::string>();
  }
  if (auto it = reply.find("pub_date"); it != reply.end() && !it->is_null()) {
    if (!it->is_string() || !is_rfc3339(it->get<std::string>()))
      return webview::fail("the update reply's pub_date is not an RFC 3339 time");
    r.release.pub_date = it->get<std::string>();
  }
  if (auto it = reply.find("platforms"); it != reply.end() && it->is_object()) {
    r.platforms = *it;
  } else {
    auto url = string_member(reply, "url");
    auto sig = string_member(reply, "signature");
    if (!url || !sig) return webview::fail("the update reply names no download and signature");
    r.release.url = *url;
    r.release.signature = *sig;
  }
  return r;
}

webview::Result<std::optional<Release>> Updater::select(Reply reply) const {
  Release& r = reply.release;
  if (compare(r.version, current_) <= 0) return std::optional<Release>();
  if (!reply.platforms) return std::optional<Release>(std::move(r));
  std::vector<std::string> keys;
  if (config_.bundle_type != "unknown") keys.push_back(config_.target + "-" + config_.arch + "-" + config_.bundle_type);
  keys.push_back(config_.target + "-" + config_.arch);
  for (const auto& key : keys) {
    auto it = reply.platforms->find(key);
    if (it == reply.platforms->end() || !it->is_object()) continue;
    auto url = string_member(*it, "url");
    auto sig = string_member(*it, "signature");
    if (!url || !sig) continue;
    r.url = *url;
    r.signature = *sig;
    return std::optional<Release>(std::move(r));
  }
  return webview::fail("the release " + to_string(r.version) + " has no build for " + keys.back());
}

webview::Result<std::optional<Release>> Updater::read_reply(const nlohmann::json& reply) const {
  return select(WEBVIEW_TRY(parse_reply(reply)));
}

webview::Result<std::optional<Release>> Updater::check() const {
  std::string last_error = "no update endpoint answered";
  for (const auto& endpoint : config_.endpoints) {
    net::Request req;
    req.url = endpoint_url(endpoint);
    req.headers = {"Accept: application/json"};
    req.user_agent = "zorel-zorel-updater/" + config_.current_version;
    // No overall limit, as the service may be slow; a server that stops
    // sending is dropped instead of holding the check loop for good.
    req.timeout = std::chrono::milliseconds(0);
    auto answer = net::send(req);
    if (!answer) {
      last_error = answer.error();
      log()->debug("update endpoint failed: {}", last_error);
      continue;
    }
    if (answer->status == 204) return std::optional<Release>();
    if (!answer->success()) {
      last_error = "the update service answered " + answer->status_text();
      log()->debug("{}", last_error);
      continue;
    }
    auto doc = nlohmann::json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
    webview::Result<Reply> reply = webview::fail("the update reply is not JSON");
    if (!doc.is_discarded()) reply = parse_reply(doc);
    if (!reply) {
      last_error = reply.error();
      log()->debug("{}", last_error);
      continue;
    }
    return select(std::move(*reply));
  }
  return webview::fail(last_error);
}

webview::Result<void> Updater::verify(const Release& release, std::span<const std::uint8_t> bundle) const {
  if (compare(release.version, current_) <= 0)
    return webview::fail("the release " + to_string(release.version) + " is not newer than the running " +
                         to_string(current_));
  auto sig = minisign::decode_signature(release.signature);
  if (!sig) return webview::fail(sig.error());
  return minisign::verify(key_, *sig, bundle);
}

tl::expected<void, InstallError> Updater::download_and_install(const Release& release, const fs::path& installed,
                                                               std::chrono::steady_clock::time_point deadline) const {
  auto failed = [](std::string text) { return tl::unexpected(InstallError{false, std::move(text)}); };
  auto timed_out = [] { return tl::unexpected(InstallError{true, "timed out"}); };
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return timed_out();
  net::Request req;
  req.url = release.url;
  req.headers = {"Accept: application/octet-stream"};
  req.user_agent = "zorel-zorel-updater/" + config_.current_version;
  req.timeout = left;
  req.max_body = std::size_t{4} << 30;
  auto reply = net::send(req);
  if (!reply) {
    if (std::chrono::steady_clock::now() >= deadline) return timed_out();
    return failed("download: " + reply.error());
  }
  if (!reply->success()) return failed("download: the server answered " + reply->status_text());
  std::span<const std::uint8_t> bundle(reinterpret_cast<const std::uint8_t*>(reply->body.data()), reply->body.size());
  if (auto ok = verify(release, bundle); !ok) return failed(ok.error());
  if (std::chrono::steady_clock::now() >= deadline) return timed_out();
  if (installed.empty()) return failed("there is no installed file to replace");
  if (is_gzip(bundle)) {
    auto program = unpack_app_image(bundle);
    if (!program) return failed(program.error());
    if (std::chrono::steady_clock::now() >= deadline) return timed_out();
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(program->data()), program->size());
    if (auto ok = replace_installed(installed, bytes); !ok) return failed(ok.error());
    return {};
  }
  if (auto ok = replace_installed(installed, bundle); !ok) return failed(ok.error());
  return {};
}

webview::Result<void> replace_installed(const fs::path& installed, std::span<const std::uint8_t> bytes) {
  struct stat st{};
  mode_t mode = 0755;
  if (::stat(installed.c_str(), &st) == 0) mode = st.st_mode & 07777;
  fs::path tmp = installed.parent_path() / ("." + installed.filename().string() + ".update");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return webview::fail(system_error("could not create " + tmp.string(), errno));
  auto give_up = [&](const std::string& what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return webview::fail(system_error(what, err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up("could not write " + tmp.string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return give_up("could not set the permissions of " + tmp.string());
  if (::fsync(fd) != 0) return give_up("could not flush " + tmp.string());
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return webview::fail(system_error("could not close " + tmp.string(), err));
  }
  if (::rename(tmp.c_str(), installed.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return webview::fail(system_error("could not replace " + installed.string(), err));
  }
  std::string dir = installed.parent_path().empty() ? "." : installed.parent_path().string();
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace zorel_zorel_lib::update
