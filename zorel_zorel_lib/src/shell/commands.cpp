#include "shell/commands.h"

#include <tamsin_agent_shell/commands.h>
#include <webview/log.h>

#include "account/sign_in.h"
#include "brain/cloud.h"
#include "brain/device.h"
#include "delegate/mirror.h"
#include "delegate/preview.h"
#include "delegate/report.h"
#include "brain/link.h"
#include "brain/routing.h"
#include "brain/memory_commands.h"
#include "brain/sessions.h"
#include "brain/telemetry.h"
#include "brain/turn.h"
#include "flags/flags.h"
#include "shell/args.h"
#include "shell/operations.h"
#include "state/states.h"
#include "update/update.h"

namespace zorel_zorel_lib::commands {

namespace {

using Run = Result<Json> (*)(const Call&);

struct Command {
  const char* name;
  bool spawned;
  Run run;
};

// The parameters of each command are taken in order: the application handle,
// then the states, then the payload keys as listed. The first failure is the
// reply and the operation does not run.
const Command kCommands[] = {
    {"chat_get_status", true, [](const Call& c) -> Result<Json> {
       WEBVIEW_TRY(c.state<TamsinState>("state"));
       return tamsin_agent_shell::chat_get_status(c.app());
     }},
    {"chat_get_history", true, [](const Call& c) -> Result<Json> {
       WEBVIEW_TRY(c.state<TamsinState>("state"));
       return tamsin_agent_shell::chat_get_history(c.app());
     }},
    {"chat_clear_history", true, [](const Call& c) -> Result<Json> {
       WEBVIEW_TRY(c.state<TamsinState>("state"));
       return tamsin_agent_shell::chat_clear_history(c.app());
     }},
    {"cloud_cancel", true, [](const Call& c) -> Result<Json> {
       WEBVIEW_TRY(c.state<CloudState>("cloud"));
       return mirror::cloud_cancel(c.app());
     }},
    {"cloud_dispatch", true, [](const Call& c) -> Result<Json> {
       WEBVIEW_TRY(c.state<CloudState>("cloud"));
       auto payload = WEBVIEW_TRY(c.record("payload", decode_payload));
       return mirror::cloud_dispatch(c.app(), payload);
     }},
    {"cloud_preview", false, [](const Call& c) -> Result<Json> {
       auto task = WEBVIEW_TRY(c.string("task"));
       auto snippets = WEBVIEW_TRY(c.strings("snippets"));
       return mirror::cloud_preview(task, snippets);
     }},
    {"cloud_status", true, [](const Call& c) -> Result<Json> { return mirror::cloud_status(c.app()); }},
    {"cloud_health", true, [](const Call& c) -> Result<Json> { return mirror::cloud_health(c.app()); }},
    {"flags_refresh", true, [](const Call& c) -> Result<Json> {
       flags::refresh(c.app());
       return nullptr;
     }},
    {"settings_get", false, [](const Call& c) -> Result<Json> { return ops::settings_get(c.app()); }},
    {"account_delete", true, [](const Call& c) -> Result<Json> {
       return WEBVIEW_TRY(account::delete_account(c.app())).to_json();
     }},
    {"account_sign_out", true, [](const Call& c) -> Result<Json> { return account::sign_out(c.app()).to_json(); }},
    {"account_sign_in", true, [](const Call& c) -> Result<Json> {
       auto email = WEBVIEW_TRY(c.string("email"));
       auto password = WEBVIEW_TRY(c.string("password"));
       return WEBVIEW_TRY(account::sign_in(c.app(), email, password)).to_json();
     }},
    {"account_status", false, [](const Call& c) -> Result<Json> { return account::account_status(c.app()).to_json(); }},
    {"update_install", true, [](const Call& c) -> Result<Json> {
       auto pending = WEBVIEW_TRY(c.state<update::PendingUpdate>("pending"));
       WEBVIEW_TRY(update::install(c.app(), *pending));
       return nullptr;
     }},
    {"brain_route", true, [](const Call& c) -> Result<Json> {
       auto message = WEBVIEW_TRY(c.string("message"));
       auto recent = WEBVIEW_TRY(c.strings("recent"));
       auto id = WEBVIEW_TRY(c.optional_string("messageId"));
       return brain::route::brain_route(c.app(), message, recent, id);
     }},
    {"brain_report_back", true, [](const Call& c) -> Result<Json> {
       auto message = WEBVIEW_TRY(c.string("message"));
       auto report = WEBVIEW_TRY(c.string("report"));
       return delegate::brain_report_back(c.app(), message, report);
     }},
    {"brain_cloud_ask", true, [](const Call& c) -> Result<Json> {
       auto message = WEBVIEW_TRY(c.string("message"));
       auto delegate = WEBVIEW_TRY(c.optional_boolean("delegate"));
       return brain::cloud::brain_cloud_ask(c.app(), message, delegate.value_or(false));
     }},
    {"brain_disconnect_cloud", false, [](const Call& c) -> Result<Json> {
       return brain::cloud::brain_disconnect_cloud(c.app());
     }},
    {"brain_link_cloud", true, [](const Call& c) -> Result<Json> { return brain::cloud::brain_link_cloud(c.app(), false); }},
    {"brain_connect_cloud", true, [](const Call& c) -> Result<Json> {
       return brain::cloud::brain_link_cloud(c.app(), true);
     }},
    {"brain_status", false, [](const Call& c) -> Result<Json> { return brain::cloud::brain_status(c.app()); }},
    {"brain_abandon_turn", false, [](const Call& c) -> Result<Json> {
       auto session = WEBVIEW_TRY(c.string("session"));
       return brain::brain_abandon_turn(c.app(), session);
     }},
    {"local_ask", true, [](const Call& c) -> Result<Json> {
       WEBVIEW_TRY(c.state<TamsinState>("state"));
       auto message = WEBVIEW_TRY(c.string("message"));
       return brain::device::local_ask(c.app(), message);
     }},
    {"local_model_cached", false, [](const Call&) -> Result<Json> { return brain::device::local_model_cached(); }},
    {"local_load", true, [](const Call& c) -> Result<Json> {
       WEBVIEW_TRY(c.state<TamsinState>("state"));
       return brain::device::local_load(c.app());
     }},
    {"telemetry_summary", false, [](const Call& c) -> Result<Json> { return brain::telemetry::summary(c.app()); }},
    {"memory_cloud_set", false, [](const Call& c) -> Result<Json> {
       auto on = WEBVIEW_TRY(c.boolean("on"));
       return brain::memory::memory_cloud_set(c.app(), on);
     }},
    {"memory_forget_all", false, [](const Call& c) -> Result<Json> {
       auto store = WEBVIEW_TRY(c.state<MemoryStore>("store"));
       return brain::memory::memory_forget_all(c.app(), *store);
     }},
    {"memory_forget", false, [](const Call& c) -> Result<Json> {
       auto store = WEBVIEW_TRY(c.state<MemoryStore>("store"));
       auto name = WEBVIEW_TRY(c.string("name"));
       return brain::memory::memory_forget(c.app(), *store, name);
     }},
    {"memory_save", false, [](const Call& c) -> Result<Json> {
       auto store = WEBVIEW_TRY(c.state<MemoryStore>("store"));
       auto draft = WEBVIEW_TRY(c.record("draft", decode_draft));
       return brain::memory::memory_save(c.app(), *store, draft);
     }},
    {"memory_get", false, [](const Call& c) -> Result<Json> {
       auto store = WEBVIEW_TRY(c.state<MemoryStore>("store"));
       auto name = WEBVIEW_TRY(c.string("name"));
       return brain::memory::memory_get(*store, name);
     }},
    {"memory_list", false, [](const Call& c) -> Result<Json> {
       auto store = WEBVIEW_TRY(c.state<MemoryStore>("store"));
       return brain::memory::memory_list(*store);
     }},
    {"chat_record_job", true, [](const Call& c) -> Result<Json> {
       auto store = WEBVIEW_TRY(c.state<Conversations>("store"));
       auto session = WEBVIEW_TRY(c.string("session"));
       auto original = WEBVIEW_TRY(c.string("original"));
       auto job = WEBVIEW_TRY(c.record("job", decode_job_record));
       return brain::sessions::chat_record_job(c.app(), *store, session, original, job);
     }},
    {"chat_forget_turn", true, [](const Call& c) -> Result<Json> {
       auto store = WEBVIEW_TRY(c.state<Conversations>("store"));
       auto session = WEBVIEW_TRY(c.string("session"));
       auto message = WEBVIEW_TRY(c.string("message"));
       return brain::sessions::chat_forget_turn(*store, session, message);
     }},
    {"chat_get_session_history", true, [](const Call& c) -> Result<Json> {
       auto store = WEBVIEW_TRY(c.state<Conversations>("store"));
       auto session = WEBVIEW_TRY(c.string("session"));
       return brain::sessions::chat_get_session_history(*store, session);
     }},
    {"chat_delete_session", true, [](const Call& c) -> Result<Json> {
       auto store = WEBVIEW_TRY(c.state<Conversations>("store"));
       auto session = WEBVIEW_TRY(c.string("session"));
       return brain::sessions::chat_delete_session(*store, session);
     }},
    {"chat_switch_session", true, [](const Call& c) -> Result<Json> {
       auto store = WEBVIEW_TRY(c.state<Conversations>("store"));
       auto session = WEBVIEW_TRY(c.string("session"));
       return brain::sessions::chat_switch_session(*store, session);
     }},
    {"chat_new_session", true, [](const Call& c) -> Result<Json> {
       auto store = WEBVIEW_TRY(c.state<Conversations>("store"));
       return brain::sessions::chat_new_session(*store);
     }},
    {"chat_active_session", true, [](const Call& c) -> Result<Json> {
       auto store = WEBVIEW_TRY(c.state<Conversations>("store"));
       return brain::sessions::chat_active_session(*store);
     }},
    {"chat_list_sessions", true, [](const Call& c) -> Result<Json> {
       auto store = WEBVIEW_TRY(c.state<Conversations>("store"));
       return brain::sessions::chat_list_sessions(*store);
     }},
};

void run(const Command& cmd, webview::AppHandle app, const webview::Invocation& inv) {
  Call call(std::move(app), inv);
  inv.responder.answer(cmd.run(call));
}

}  // namespace

const std::vector<CommandInfo>& table() {
  static const std::vector<CommandInfo> infos = [] {
    std::vector<CommandInfo> out;
    for (const auto& c : kCommands) out.push_back({c.name, c.spawned});
    return out;
  }();
  return infos;
}

bool handle(webview::AppHandle& app, webview::Invocation& inv) {
  const Command* cmd = nullptr;
  for (const auto& c : kCommands)
    if (inv.command == c.name) cmd = &c;
  if (!cmd) return false;
  if (!cmd->spawned) {
    run(*cmd, app, inv);
    return true;
  }
  app.spawn([cmd, app, inv = std::move(inv)] { run(*cmd, app, inv); });
  return true;
}

}  // namespace zorel_zorel_lib::commands
