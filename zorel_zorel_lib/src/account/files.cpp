#include "account/files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorel_zorel_lib::settings {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<void> create_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return webview::fail(ec.message());
  return {};
}

std::optional<Json> parse_document(std::string_view bytes) {
  // One set of keys per open object: a repeated key makes the document
  // malformed instead of silently keeping the last value.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && parsed.is_string() && !keys.back().insert(parsed.get<std::string>()).second)
          duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  Json doc = Json::parse(bytes.begin(), bytes.end(), callback, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate) return std::nullopt;
  return doc;
}

std::string pretty(const OrderedJson& document) {
  return document.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  return s.str();
}

Result<void> write_text(const fs::path& target, const std::string& text) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return webview::fail(errno_text(errno));
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return webview::fail(errno_text(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The file's bytes reach the disk before the rename makes them the target,
  // so a crash leaves the old document or the new one, never an empty file.
  if (::fsync(fd) != 0 || ::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return webview::fail(errno_text(err));
  }
  if (::close(fd) != 0) return webview::fail(errno_text(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return webview::fail(errno_text(errno));
  // And the rename itself reaches the disk with the folder.
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<fs::path> path(const webview::AppHandle& app, const std::string& name) {
  fs::path root = WEBVIEW_TRY(app.app_data_dir());
  WEBVIEW_TRY(create_folder(root));
  return root / name;
}

std::optional<Json> load(const webview::AppHandle& app, const std::string& name) {
  auto p = path(app, name);
  if (!p) return std::nullopt;
  auto text = read_text(*p);
  if (!text) return std::nullopt;
  return parse_document(*text);
}

Result<void> write(const fs::path& target, const OrderedJson& record) { return write_text(target, pretty(record)); }

Result<void> save(const webview::AppHandle& app, const std::string& name, const OrderedJson& record) {
  fs::path p = WEBVIEW_TRY(path(app, name));
  return write(p, record);
}

void remove(const webview::AppHandle& app, const std::string& name) {
  auto p = path(app, name);
  if (!p) return;
  std::error_code ec;
  fs::remove(*p, ec);
}

}  // namespace zorel_zorel_lib::settings
