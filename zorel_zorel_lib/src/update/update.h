// Keeping the installation up to date: at start-up and then every 6 hours
// the update service is asked for a newer signed release; the newest one
// found is kept in PendingUpdate and announced with "update_available"; the
// page's "update_install" downloads, verifies and installs it and restarts
// the program. Only an installation run from an AppImage (APPIMAGE set)
// replaces itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <webview/app.h>

#include "update/updater.h"

namespace zorel_zorel_lib::update {

// The newest release found since start-up; managed by `init`, replaced by
// checks, copied (never taken) by installs.
struct PendingUpdate {
  std::mutex mutex;
  std::optional<Release> release;
};

// The payload of "update_available": {"version", "notes", "selfUpdate"}.
webview::Json update_available(const Release& release, bool self_update);

// Restarts the program from the installed file; returns only on failure.
using Restart = std::function<webview::Result<void>(const std::filesystem::path& installed)>;
// Replaces the process with the program at `installed`, same arguments.
webview::Result<void> exec_restart(const std::filesystem::path& installed);

struct InitOptions {
  std::chrono::seconds period{21600};  // from the end of one check to the next
  bool start_loop = true;
  Restart restart = exec_restart;
};

// Registers the self-update component (from the services' endpoint and key
// and the running version) with PendingUpdate, and starts the check loop on
// a thread of its own, which checks at once. When the component cannot be
// registered, logs "updates are off: ..." and leaves both out. Returns at once.
void init(const webview::AppHandle& app, InitOptions options = {});

// One check: a newer release replaces the pending one (unless it is older
// than the one already found) and is announced. The error is for the log.
[[nodiscard]] webview::Result<void> check(const webview::AppHandle& app);

// "update_install": the error is "not_self_updating", "no_update" or
// "update_failed". On success the program restarts; with a restart that
// returns, so does this.
[[nodiscard]] webview::Result<void> install(const webview::AppHandle& app, PendingUpdate& pending,
                                            std::chrono::seconds limit = std::chrono::seconds(1800));

}  // namespace zorel_zorel_lib::update
