// Haptic feedback. Desktop machines have no actuator to drive, so valid cues
// are accepted and do nothing; invalid arguments are still refused so the
// page learns of its own mistakes.
#include <webview/plugins.h>

#include "plugins/args.h"

namespace webview {

namespace {

class HapticsPlugin : public Plugin {
 public:
  std::string name() const override { return "haptics"; }
  bool handle(AppHandle&, const std::string& cmd, Invocation& inv) override {
    if (cmd == "impact_feedback") {
      auto style = plugin_args::string(inv.payload, "style");
      if (!style) return inv.responder.reject(style.error()), true;
      for (const char* s : {"light", "medium", "heavy", "soft", "rigid"})
        if (*style == s) return inv.responder.resolve(nullptr), true;
      return inv.responder.reject("unknown impact style: " + *style), true;
    }
    if (cmd == "notification_feedback") {
      auto type = plugin_args::string(inv.payload, "type");
      if (!type) return inv.responder.reject(type.error()), true;
      for (const char* s : {"success", "warning", "error"})
        if (*type == s) return inv.responder.resolve(nullptr), true;
      return inv.responder.reject("unknown notification type: " + *type), true;
    }
    if (cmd == "selection_feedback") return inv.responder.resolve(nullptr), true;
    if (cmd == "vibrate") {
      auto ms = plugin_args::unsigned_int(inv.payload, "duration");
      if (!ms) return inv.responder.reject(ms.error()), true;
      return inv.responder.resolve(nullptr), true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_haptics_plugin() { return std::make_unique<HapticsPlugin>(); }

}  // namespace webview
