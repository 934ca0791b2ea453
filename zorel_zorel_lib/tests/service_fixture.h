// A data folder with the managed states the account operations need, one
// loopback stand-in serving the account and flag services, and catchers for
// events and log lines. The catchers and the stand-in outlive the
// application's tasks (they are destroyed after the core is dropped).
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include "account/scope.h"
#include "account/settings.h"
#include "net/services.h"
#include "stand_in.h"
#include "state/states.h"
#include "test_util.h"

namespace zorel_test {

class ServiceFixture : public DataFolder {
 protected:
  void SetUp() override {
    DataFolder::SetUp();
    events_ = EventCatcher::install(*core_);
    set_services(svc_.origin());
    app().manage(std::make_shared<zorel_zorel_lib::Conversations>(root() / "sessions"));
    app().manage(std::make_shared<zorel_zorel_lib::MemoryStore>(root() / "memory", 50));
    app().manage(std::make_shared<zorel_zorel_lib::CloudState>());
  }

  // Points both services at `origin` (replacing the managed record).
  void set_services(const std::string& origin) {
    if (!services_) {
      services_ = std::make_shared<zorel_zorel_lib::net::Services>();
      app().manage(services_);
    }
    services_->account = origin;
    services_->flags = origin;
  }

  void sign_in_as(const std::string& email, const std::string& token = "token") {
    unwrap(zorel_zorel_lib::settings::save(app(), "account.json",
                                           zorel_zorel_lib::account::encode_account({email, token})));
  }
  std::filesystem::path folder_of(const std::string& email) const {
    return zorel_zorel_lib::account::scope_path(root(), email);
  }

  // Waits (at most 20 s) until `done` holds; false when it never did.
  template <class Pred>
  static bool eventually(Pred done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  StandIn svc_;
  LogCatcher logs_{app_log_targets()};
  std::shared_ptr<EventCatcher> events_;
  std::shared_ptr<zorel_zorel_lib::net::Services> services_;
};

}  // namespace zorel_test
