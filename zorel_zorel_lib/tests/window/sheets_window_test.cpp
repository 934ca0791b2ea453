// The web interface in the real window, on the real program core: the
// sidebar lists the conversations the core's own store wrote, opening one
// shows its messages, and every sheet opens the way a user opens it, in the
// light and the dark theme, with a screenshot of each in the build folder.
#include <gtest/gtest.h>

#include <cairo.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "account/account.h"
#include "account/scope.h"
#include "account/settings.h"
#include "brain/memory.h"
#include "brain/sessions.h"
#include "flags/flags.h"
#include "net/services.h"
#include "stand_in.h"
#include "state/states.h"
#include "test_util.h"
#include "window/real_window.h"

namespace zorel_window_test {
namespace {

namespace fs = std::filesystem;
namespace brain = zorel_zorel_lib::brain;
using zorel_test::unwrap;

constexpr const char* kEmail = "ada@example.com";

brain::StoredMessage said(std::string role, std::string content, std::optional<brain::Brain> by = std::nullopt,
                          std::optional<std::string> duration = std::nullopt) {
  brain::StoredMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.brain = by;
  m.duration = std::move(duration);
  return m;
}

struct Conversation {
  std::string id;
  std::vector<brain::StoredMessage> messages;
};

// Oldest first; each is written after the one before, so the newest is last.
std::vector<Conversation> conversations() {
  using brain::Brain;
  return {
      {"soup-0001",
       {said("user", "What soup is quick?"),
        said("assistant", "Try a **miso** soup: stock, paste, tofu. Ten minutes.", Brain::Device, "2.1s")}},
      {"trip-0002",
       {said("user", "Plan a weekend in Lisbon"),
        said("assistant", "Day one: Alfama and the castle.\n\nDay two: Belém and the pastries.", Brain::Cloud, "6.4s"),
        said("user", "And where to eat?"),
        said("assistant", "Try the small tascas around Bairro Alto.", Brain::Cloud, "3.0s")}},
      {"notes-0003",
       {said("user", "Remind me what I wrote this morning"),
        said("assistant", "You wrote that the plants need water.", Brain::Device, "1.2s")}},
  };
}

// Mean brightness of a PNG, 0 (black) to 1 (white).
double brightness(const fs::path& png) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  double sum = 0;
  std::size_t n = 0;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_format(s) != CAIRO_FORMAT_INVALID) {
    cairo_surface_flush(s);
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < w; ++x) {
        const std::uint32_t p = row[x];
        sum += (0.2126 * ((p >> 16) & 0xff) + 0.7152 * ((p >> 8) & 0xff) + 0.0722 * (p & 0xff)) / 255.0;
        ++n;
      }
    }
  }
  cairo_surface_destroy(s);
  return n ? sum / static_cast<double>(n) : -1;
}

struct SheetCase {
  std::string name;               // file name part
  std::string title;              // the sheet's heading
  std::string open;               // page script that opens it as a user would
  std::vector<std::string> shows;  // texts the sheet holds, from the core
};

const std::vector<SheetCase>& sheets() {
  static const std::vector<SheetCase> all = {
      {"settings", "Settings", "zt.click(await zt.control('Settings', () => document.querySelector('aside')));",
       {kEmail, "Connected"}},
      {"memory", "What Zorel knows", "zt.click(await zt.control(/^Memory\\b/, () => document.querySelector('aside')));",
       {"Ada likes quick miso soup.", "A spring weekend in Lisbon with Sam."}},
      {"conversations", "Conversations", R"JS(
        const box = await zt.until(() => document.querySelector('textarea[aria-label="Message"]'));
        zt.type(box, '/chats');
        await zt.until(() => document.querySelector('[role="listbox"][aria-label="Commands"] [role="option"]'));
        zt.key(box, 'Enter');)JS",
       {"Remind me what I wrote this morning", "Plan a weekend in Lisbon", "What soup is quick?"}},
      {"report", "Report this answer", R"JS(
        const buttons = await zt.until(() => {
          const all = document.querySelectorAll('[data-testid="messages"] button[aria-label="Report this answer"]');
          return all.length ? all : null;
        });
        zt.click(buttons[buttons.length - 1]);)JS",
       {}},
      // The local router hands this one to the cloud computer; the page asks
      // before anything leaves the device.
      {"handoff", "Ask Zorel Zorel?", R"JS(
        const box = await zt.until(() => document.querySelector('textarea[aria-label="Message"]'));
        zt.type(box, 'rename the photos in my downloads folder');
        zt.key(box, 'Enter');)JS",
       {"Rename the photos in my downloads folder"}},
  };
  return all;
}

// Sidebar rows as "title" texts, the active one marked with a "*".
constexpr const char* kRailRows = R"JS(
  const rows = await zt.until(() => {
    const list = document.querySelectorAll('[data-testid="rail-chats"] li');
    return list.length >= 3 ? list : null;
  });
  return [...rows].map((li) => {
    const open = li.querySelector('button');
    return (open?.getAttribute('aria-current') === 'true' ? '*' : '') + zt.text(open);
  });)JS";

class SheetsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = RealWindow::cannot_run()) GTEST_SKIP() << *why;
    // The maker's services on loopback: the account's flags turn the cloud
    // computer on; the cloud brain's address answers nothing useful.
    svc_.reply("GET", "/v1/client/flags", 200, R"({"flags":{"zorel_zorel":true}})");
    svc_.reply("GET", "/v1/zorel-zorel/status", 200, R"({"computer":"ready"})");
    svc_.reply("GET", "/health", 200, "{}");

    // A signed-in account with its cloud brain linked and its computer
    // ready, written with the program's own files and stores.
    auto app = window_.offline();
    namespace zz = zorel_zorel_lib;
    unwrap(zz::settings::save(app, "account.json", zz::account::encode_account({kEmail, "token"})));
    nlohmann::ordered_json brain_link;
    brain_link["org_id"] = "org_1";
    brain_link["app_id"] = "app_1";
    brain_link["key"] = "brain-key";
    unwrap(zz::settings::save(app, "cloud_brain.json", brain_link));
    zz::flags::update(app, kEmail, zz::flags::Change{std::map<std::string, bool>{{"zorel_zorel", true}}, "ready"});
    scope_ = zz::account::scope_dir(app);
    ASSERT_EQ(scope_, zz::account::scope_path(window_.root(), std::string(kEmail)));

    brain::FileStore files(scope_ / "sessions");
    for (const auto& c : conversations()) unwrap(files.put(c.id, c.messages));
    for (const auto& m : files.metas()) titles_.push_back(m.title);

    brain::MemoryStore memory(scope_ / "memory", 50);
    for (const brain::Draft& d :
         {brain::Draft{"likes-miso", "Likes miso soup", brain::Kind::Preference, "Ada likes quick miso soup."},
          brain::Draft{"lisbon-trip", "Plans a weekend in Lisbon", brain::Kind::Project,
                       "A spring weekend in Lisbon with Sam."}})
      unwrap(memory.write(d).map_error([](const brain::MemoryError& e) { return e.text(); }));
  }

  RealWindow::Prepare services() {
    return [origin = svc_.origin()](const webview::AppHandle& app) {
      auto s = std::make_shared<zorel_zorel_lib::net::Services>();
      s->account = s->flags = s->cloud = s->jobs = origin;
      app.manage(s);
    };
  }

  zorel_test::StandIn svc_;
  RealWindow window_;
  fs::path scope_;
  std::vector<std::string> titles_;  // as the core lists them, newest first
};

TEST_F(SheetsWindow, SidebarListsTheCoresConversationsAndEverySheetOpensInBothThemes) {
  ASSERT_EQ(titles_, (std::vector<std::string>{"Remind me what I wrote this morning", "Plan a weekend in Lisbon",
                                               "What soup is quick?"}));
  Json rail_before, rail_after, opened_messages, paint;
  std::string active_in_core;
  std::vector<std::string> dark_class;
  std::map<std::string, std::string> headings, contents;  // by "<sheet>_<theme>"
  std::vector<fs::path> shots;

  auto failure = window_.run(
      [&](PageDriver& page, const webview::AppHandle& app) {
        for (const std::string theme : {"light", "dark"}) {
          if (theme == "dark") page.navigate("index.html?theme=dark");
          page.eval("await zt.record(['chat_reply', 'chat_status_changed']);");
          dark_class.push_back(
              page.eval("return document.documentElement.classList.contains('dark') ? 'dark' : 'light';")
                  .get<std::string>());
          if (theme == "light") {
            paint = page.eval(R"JS(
              const at = (name) => performance.getEntriesByName(name)[0]?.startTime ?? null;
              await zt.until(() => at('first-contentful-paint') !== null || document.readyState === 'complete');
              return {
                time_origin: performance.timeOrigin,
                first_paint: at('first-paint'),
                first_contentful_paint: at('first-contentful-paint'),
              };)JS");
            rail_before = page.eval(kRailRows);
            // Opening the middle conversation, as a click on its row does.
            opened_messages = page.eval(R"JS(
              const rail = () => document.querySelector('[data-testid="rail-chats"]');
              const row = await zt.control(/^Plan a weekend in Lisbon/, rail);
              zt.click(row);
              const list = await zt.until(() => {
                const m = document.querySelector('[data-testid="messages"]');
                return m && zt.text(m).includes('Bairro Alto') ? m : null;
              });
              await zt.settled();
              return zt.text(list);)JS");
            rail_after = page.eval(kRailRows);
            if (auto store = app.state<zorel_zorel_lib::Conversations>()) active_in_core = store->current().session;
          } else {
            page.eval("await zt.until(() => document.querySelector('aside [data-testid=\"rail-chats\"] li'));");
          }
          page.eval(R"JS(
            await zt.until(() => zt.text(document.querySelector('[data-testid="messages"]')).includes('Bairro Alto'));
            await zt.settled();)JS");
          fs::path chat = RealWindow::shots_dir() / ("window_chat_" + theme + ".png");
          page.screenshot(chat);
          shots.push_back(chat);

          for (const auto& sheet : sheets()) {
            const std::string key = sheet.name + "_" + theme;
            const std::string title = Json(sheet.title).dump();
            const int replies = page.eval("return zt.seen('chat_reply').length;").get<int>();
            // A sheet may fill in after it opens (the hand-off sheet's task
            // comes with the route): its texts get up to ten seconds, and
            // whatever it holds then is checked below.
            Json seen = page.eval(sheet.open + "\nlet d = await zt.until(() => zt.dialog(" + title +
                                  "));\nconst parts = " + Json(sheet.shows).dump() +
                                  ";\nfor (let i = 0; i < 400 && !parts.every((p) => zt.text(d).includes(p)); ++i) {\n"
                                  "  await zt.pause(25);\n  d = zt.dialog(" + title + ") ?? d;\n}\n"
                                  "await zt.settled();\nreturn [zt.text(d.querySelector('h2')), zt.text(d)];");
            headings[key] = seen[0];
            contents[key] = seen[1];
            fs::path png = RealWindow::shots_dir() / ("window_" + key + ".png");
            page.screenshot(png);
            shots.push_back(png);
            page.eval("zt.click(zt.named('Close', zt.dialog(" + title + ")));\nawait zt.until(() => !zt.dialog(" +
                      title + "));");
            if (sheet.name == "handoff") {
              // Not sent: the question goes to the active brain (the cloud
              // brain, which cannot answer here); its reply ends the turn.
              page.eval("await zt.until(() => zt.seen('chat_reply').length > " + std::to_string(replies) + ");");
            }
          }
        }
      },
      services());
  ASSERT_FALSE(failure) << *failure;
  // Figures for the record: the page's paint times from its navigation
  // start, and the time from starting the program to the loaded page.
  for (const char* name : {"first_paint", "first_contentful_paint"})
    if (paint.contains(name) && paint[name].is_number())
      RecordProperty(name, std::to_string(paint[name].get<double>()));
  if (auto ms = window_.first_load_ms()) RecordProperty("program_start_to_page_loaded_ms", std::to_string(*ms));
  if (paint.contains("time_origin") && paint["time_origin"].is_number())
    RecordProperty("program_start_to_navigation_ms",
                   std::to_string(paint["time_origin"].get<double>() - window_.started_at_ms()));

  EXPECT_EQ(dark_class, (std::vector<std::string>{"light", "dark"}));
  // The rail shows the core's conversations, newest first; the newest is
  // active at start, and the opened one afterwards, in the page and in the
  // core alike.
  ASSERT_TRUE(rail_before.is_array()) << rail_before.dump();
  ASSERT_EQ(rail_before.size(), titles_.size()) << rail_before.dump();
  ASSERT_EQ(rail_after.size(), titles_.size()) << rail_after.dump();
  for (std::size_t i = 0; i < titles_.size(); ++i) {
    const std::string mark = i == 0 ? "*" : "";
    EXPECT_EQ(rail_before[i].get<std::string>().rfind(mark + titles_[i], 0), 0u) << rail_before.dump();
    EXPECT_EQ(rail_after[i].get<std::string>().rfind((i == 1 ? "*" : "") + titles_[i], 0), 0u) << rail_after.dump();
  }
  EXPECT_EQ(active_in_core, "trip-0002");
  // Its messages, the answers' Markdown rendered.
  const std::string shown = opened_messages.get<std::string>();
  for (const char* part : {"Plan a weekend in Lisbon", "Day one: Alfama and the castle.",
                           "Day two: Belém and the pastries.", "And where to eat?",
                           "Try the small tascas around Bairro Alto."})
    EXPECT_NE(shown.find(part), std::string::npos) << part << " in: " << shown;

  for (const auto& sheet : sheets())
    for (const char* theme : {"light", "dark"}) {
      const std::string key = sheet.name + "_" + theme;
      EXPECT_EQ(headings[key], sheet.title) << key;
      for (const auto& part : sheet.shows)
        EXPECT_NE(contents[key].find(part), std::string::npos) << key << ": " << part;
    }
  // Every screenshot exists, and the dark one of each view is darker.
  for (const auto& png : shots) EXPECT_GT(fs::file_size(png), 1000u) << png;
  std::vector<std::string> views = {"chat"};
  for (const auto& sheet : sheets()) views.push_back(sheet.name);
  for (const auto& v : views) {
    double light = brightness(RealWindow::shots_dir() / ("window_" + v + "_light.png"));
    double dark = brightness(RealWindow::shots_dir() / ("window_" + v + "_dark.png"));
    EXPECT_GT(light, 0.5) << v;
    EXPECT_LT(dark, light - 0.2) << v;
  }
}

}  // namespace
}  // namespace zorel_window_test
