#include "context/context.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>

#include "context/capabilities.h"
#include "net/services.h"

namespace zorel_zorel_lib {
webview::RgbaIcon window_icon();  // decoded from icons/32x32.png at build time
}

namespace zorel_zorel_lib::context {

std::string content_security_policy() {
  // The bridge talks over a script message handler; "ipc:" and its local
  // origin stay allowed for the shell's other transports.
  return "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "connect-src ipc: http://ipc.localhost";
}

std::optional<UpdaterSettings> build_updater_settings() {
  net::Services services = net::build_settings();
  if (services.update_endpoint.empty() || services.update_pubkey.empty()) return std::nullopt;
  return UpdaterSettings{services.update_endpoint, services.update_pubkey};
}

std::optional<webview::SemVer> parse_semver(std::string_view text) {
  webview::SemVer v;
  auto number = [&](std::uint64_t& out) {
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == 0 || (i > 1 && text[0] == '0') || i > 19) return false;
    out = std::stoull(std::string(text.substr(0, i)));
    text.remove_prefix(i);
    return true;
  };
  auto dot = [&] {
    if (text.empty() || text[0] != '.') return false;
    text.remove_prefix(1);
    return true;
  };
  if (!number(v.major) || !dot() || !number(v.minor) || !dot() || !number(v.patch)) return std::nullopt;
  auto identifiers = [&](std::string& out) {
    size_t i = 0;
    while (i < text.size() && text[i] != '+' &&
           (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-' || text[i] == '.'))
      ++i;
    out = std::string(text.substr(0, i));
    text.remove_prefix(i);
    return !out.empty() && out.front() != '.' && out.back() != '.' && out.find("..") == std::string::npos;
  };
  if (!text.empty() && text[0] == '-') {
    text.remove_prefix(1);
    if (!identifiers(v.pre)) return std::nullopt;
  }
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!identifiers(v.build)) return std::nullopt;
  }
  if (!text.empty()) return std::nullopt;
  return v;
}

webview::Result<webview::Context> inner(const webview::AssetTable& assets,
                                        const std::optional<UpdaterSettings>& updater) {
  webview::Context ctx;
  ctx.info = {kProductName, kVersion, kIdentifier};
  webview::WindowConfig w;
  w.label = "main";
  w.title = "Zorel Zorel";
  w.url = "index.html";
  w.width = 1000;
  w.height = 720;
  w.min_width = 720;
  w.min_height = 560;
  // Every other key keeps the shell's default: placed by the window manager,
  // resizable, system decorations with a shadow, not transparent, visible
  // and focused, not on top, in the task bar, dropped files accepted.
  ctx.windows = {w};
  ctx.csp = content_security_policy();
  ctx.security.dev_csp = std::nullopt;
  ctx.security.freeze_prototype = false;
  ctx.security.allow_csp_changes = true;
  ctx.security.asset_protocol = false;
  ctx.security.pattern = "direct";
  ctx.build = {"http://localhost:1430/", "../dist"};
  ctx.bundle.active = true;
  ctx.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
  auto version = parse_semver(kVersion);
  if (!version) return webview::fail(std::string("the version ") + kVersion + " is no semantic version");
  ctx.package = {kProductName, *version, kAuthors, kDescription, kPackageName};
  ctx.scheme = "zorel";
  ctx.assets = &assets;
  ctx.icon = window_icon();
  // Only builds with the self-update component carry its settings, the
  // desktop-direct capability and the updater's permissions.
  const bool with_updater = updater.has_value();
  for (const auto& cap : capabilities::capabilities(with_updater)) ctx.security.capabilities.push_back(cap.id);
  ctx.acl = WEBVIEW_TRY(capabilities::resolve(with_updater));
  ctx.plugin_config = webview::Json::object();
  if (updater) {
    webview::Json settings = webview::Json::object();
    settings["endpoints"] = webview::Json::array({updater->endpoint});
    settings["pubkey"] = updater->pubkey;
    ctx.plugin_config["updater"] = std::move(settings);
  }
  // The page takes every event through one global function.
  ctx.event_function = "__zorelEvent";
  return ctx;
}

webview::Result<webview::Context> inner(const webview::AssetTable& assets) {
  return inner(assets, build_updater_settings());
}

namespace {

struct Job {
  const webview::AssetTable* assets;
  webview::Result<webview::Context> result = webview::fail("not built");
  bool threw = false;
};

void* build(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    job->result = inner(*job->assets);
  } catch (...) {
    job->threw = true;
  }
  return nullptr;
}

}  // namespace

webview::Context build_on_context_thread(const webview::AssetTable& assets) {
  Job job{&assets};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build, &job) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_setname_np(thread, "create-context");
  pthread_join(thread, nullptr);
  if (job.threw || !job.result) {
    std::fprintf(stderr, "the generated context failed during creation%s%s\n", job.threw ? "" : ": ",
                 job.threw ? "" : job.result.error().c_str());
    std::exit(101);
  }
  return std::move(*job.result);
}

}  // namespace zorel_zorel_lib::context
