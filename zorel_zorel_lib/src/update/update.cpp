#include "update/update.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include <webview/log.h>

#include "net/services.h"

namespace zorel_zorel_lib::update {

namespace {

auto log() { return webview::logger("zorel_zorel_lib::update"); }

bool self_updating() { return std::getenv("APPIMAGE") != nullptr; }

// The registered self-update component: its settings, the restart, and the
// check loop's thread, which ends with the application.
class Component {
 public:
  Component(Updater updater, Restart restart) : updater_(std::move(updater)), restart_(std::move(restart)) {}
  ~Component() {
    if (!loop_.joinable()) return;
    loop_.request_stop();
    // The loop may hold the last handle of the application during a check,
    // and then this runs on the loop's own thread.
    if (loop_.get_id() == std::this_thread::get_id()) loop_.detach();
  }
  const Updater& updater() const { return updater_; }
  const Restart& restart() const { return restart_; }
  void start(std::weak_ptr<webview::AppCore> core, std::chrono::seconds period) {
    loop_ = std::jthread([core = std::move(core), period](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "update-check");
      std::mutex m;
      std::condition_variable_any cv;
      while (!stop.stop_requested()) {
        {
          auto alive = core.lock();
          if (!alive) return;
          if (auto r = check(webview::AppHandle(alive)); !r) log()->info("update check: {}", r.error());
        }
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, period, [] { return false; });
      }
    });
  }

 private:
  Updater updater_;
  Restart restart_;
  std::jthread loop_;
};

// The arguments the program was started with.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

}  // namespace

webview::Json update_available(const Release& release, bool self_update) {
  webview::Json j = webview::Json::object();
  j["version"] = to_string(release.version);
  j["notes"] = release.notes ? webview::Json(*release.notes) : webview::Json(nullptr);
  j["selfUpdate"] = self_update;
  return j;
}

webview::Result<void> exec_restart(const std::filesystem::path& installed) {
  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.push_back(installed.string());
  args[0] = installed.string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(installed.c_str(), argv.data());
  return webview::fail(std::string("could not restart: ") + std::strerror(errno));
}

void init(const webview::AppHandle& app, InitOptions options) {
  net::Services services = net::services(app);
  UpdaterConfig config;
  config.endpoints = {services.update_endpoint};
  config.pubkey = services.update_pubkey;
  config.current_version = app.info().version;
  config.bundle_type = services.bundle_type;
  auto updater = Updater::create(std::move(config));
  if (!updater) {
    log()->warn("updates are off: {}", updater.error());
    return;
  }
  auto component = std::make_shared<Component>(std::move(*updater), std::move(options.restart));
  if (!app.manage(component)) {
    log()->warn("updates are off: {}", "the self-update component is already registered");
    return;
  }
  app.manage(std::make_shared<PendingUpdate>());
  if (options.start_loop) component->start(app.shared(), options.period);
}

webview::Result<void> check(const webview::AppHandle& app) {
  auto component = app.state<Component>();
  if (!component) return webview::fail("the self-update component is not registered");
  auto pending = app.state<PendingUpdate>();
  if (!pending) return webview::fail("there is no pending-update state");
  auto found = WEBVIEW_TRY(component->updater().check());
  if (!found) return {};
  webview::Json payload = update_available(*found, self_updating());
  {
    std::lock_guard lock(pending->mutex);
    // A replayed older reply must not take the place of a newer release
    // already found: the user would be offered (and could install) the older.
    if (pending->release && compare(found->version, pending->release->version) < 0)
      return webview::fail("the service offered " + to_string(found->version) + ", older than " +
                           to_string(pending->release->version) + " found before");
    pending->release = std::move(*found);
  }
  if (auto r = app.emit("update_available", payload); !r) return webview::fail(r.error());
  return {};
}

webview::Result<void> install(const webview::AppHandle& app, PendingUpdate& pending, std::chrono::seconds limit) {
  const char* appimage = std::getenv("APPIMAGE");
  if (!appimage) return webview::fail("not_self_updating");
  std::optional<Release> release;
  {
    std::lock_guard lock(pending.mutex);
    release = pending.release;
  }
  if (!release) return webview::fail("no_update");
  auto component = app.state<Component>();
  if (!component) {
    log()->warn("update install: {}", "the self-update component is not registered");
    return webview::fail("update_failed");
  }
  const std::filesystem::path installed(appimage);
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto done = component->updater().download_and_install(*release, installed, deadline);
  if (!done) {
    if (done.error().timed_out)
      log()->warn("update install: timed out");
    else
      log()->warn("update install: {}", done.error().text);
    return webview::fail("update_failed");
  }
  if (auto r = component->restart()(installed); !r) {
    log()->warn("update install: {}", r.error());
    return webview::fail("update_failed");
  }
  return {};
}

}  // namespace zorel_zorel_lib::update
