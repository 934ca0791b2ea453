// The first start in the real window, on the real program core and engine:
// the first-run screen loads the on-device model from a model hub on
// loopback (a tiny Qwen2 model served under the default preset's repository
// and file name), showing the download's progress, then a question typed
// into the composer is answered with streamed text from that model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "brain/device.h"
#include "sdk_fixture.h"
#include "window/gated_hub.h"
#include "window/real_window.h"
#include "zorel/inference/types.h"

namespace zorel_window_test {
namespace {

namespace fs = std::filesystem;

// Letters and digits only: what survives the page's Markdown rendering of
// any text, in order.
std::string alnum(const std::string& s) {
  std::string out;
  for (unsigned char c : s)
    if (std::isalnum(c)) out += static_cast<char>(c);
  return out;
}

bool subsequence(const std::string& part, const std::string& whole) {
  std::size_t at = 0;
  for (char c : part) {
    at = whole.find(c, at);
    if (at == std::string::npos) return false;
    ++at;
  }
  return true;
}

TEST(ModelWindow, FirstStartLoadsTheModelFromTheHubAndAnswersATypedQuestion) {
  if (auto why = RealWindow::cannot_run()) GTEST_SKIP() << *why;
  const zorel::GgufModelConfig preset = zorel::GgufModelConfig::qwen25_1_5b();
  const std::uint64_t expected = zorel_zorel_lib::brain::device::expected_size(preset.model_id);
  const std::string model = corrin_sdk_test::tiny_chat_gguf();
  GatedHub hub(preset.model_id, preset.files.at(0), model);

  RealWindow window;
  window.set_env("HF_ENDPOINT", hub.endpoint());
  std::string first_run;
  Json during, events, answer;
  const fs::path download_shot = RealWindow::shots_dir() / "window_first_run_download.png";
  const fs::path shot = RealWindow::shots_dir() / "window_first_answer.png";
  fs::remove(download_shot);
  fs::remove(shot);

  auto failure = window.run([&](PageDriver& page, const webview::AppHandle&) {
    // Nothing cached, nobody signed in: the first-run screen offers the model.
    first_run = page.eval(R"JS(
      await zt.record(['model_progress', 'chat_status_changed', 'chat_text_delta', 'chat_reply']);
      const start = await zt.control('Give Zorel a brain');
      const heading = zt.text(document.querySelector('h1'));
      zt.click(start);
      return heading;)JS")
                    .get<std::string>();
    // Half the file is in; the screen shows how far the download is.
    during = page.eval(R"JS(
      const got = await zt.until(() => zt.seen('model_progress').find((e) => e.payload.downloaded > 0));
      const bar = await zt.until(() => {
        const b = document.querySelector('[role="progressbar"]');
        return b && Number(b.getAttribute('aria-valuenow')) >= 0 && b.getAttribute('aria-valuetext') ? b : null;
      });
      await zt.settled();
      return {
        progress: got.payload,
        label: bar.getAttribute('aria-label'),
        text: bar.getAttribute('aria-valuetext'),
      };)JS");
    page.screenshot(download_shot);
    hub.open();
    // The load ends in "ready"; the chat takes the first-run screen's place.
    page.eval(R"JS(
      await zt.until(() => zt.seen('chat_status_changed').some((e) => ['ready', 'error'].includes(e.payload.status)));
      const failed = zt.seen('chat_status_changed').find((e) => e.payload.status === 'error');
      if (failed) throw new Error(`the load failed: ${failed.payload.error}`);
      await zt.until(() => document.querySelector('textarea[aria-label="Message"]'));)JS");
    answer = page.eval(R"JS(
      const box = document.querySelector('textarea[aria-label="Message"]');
      zt.type(box, 'Hello Zorel, how are you?');
      zt.key(box, 'Enter');
      const reply = await zt.until(() => zt.seen('chat_reply')[0]);
      // The finished answer: its text above its actions.
      const item = await zt.until(() =>
        [...document.querySelectorAll('[data-testid="messages"] > div')].find((el) =>
          el.querySelector('[aria-label="Answered on this device"]')));
      await zt.settled();
      const items = [...document.querySelectorAll('[data-testid="messages"] > div')];
      return {
        reply: reply.payload,
        question: zt.text(items[0]),
        shown: zt.text(item.firstElementChild),
        left: box.value,
      };)JS");
    page.screenshot(shot);
    events = page.eval("return zt.seen();");
  });
  ASSERT_FALSE(failure) << *failure;

  EXPECT_EQ(first_run, "A private assistant that lives on your computer.");
  EXPECT_EQ(during["label"], "Downloading Zorel's brain") << during.dump();
  EXPECT_GT(during["progress"]["downloaded"].get<std::uint64_t>(), 0u) << during.dump();

  // The download's progress against the model's expected size; the status
  // goes from loading to ready.
  std::vector<Json> progress, statuses, deltas;
  for (const auto& e : events) {
    const std::string name = e["event"];
    if (name == "model_progress") progress.push_back(e["payload"]);
    if (name == "chat_status_changed") statuses.push_back(e["payload"]["status"]);
    if (name == "chat_text_delta") deltas.push_back(e["payload"]);
  }
  ASSERT_FALSE(progress.empty()) << events.dump();
  for (const auto& p : progress) {
    EXPECT_EQ(p["total"].get<std::uint64_t>(), expected) << p.dump();
    EXPECT_LE(p["downloaded"].get<std::uint64_t>(), model.size()) << p.dump();
    EXPECT_TRUE(p["reconnecting"].is_boolean()) << p.dump();
  }
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "loading");
  EXPECT_EQ(statuses.back(), "ready");

  // The answer streamed in pieces that make up the reply, and the page shows
  // the question and that answer.
  const Json reply = answer["reply"];
  ASSERT_TRUE(reply["error"].is_null()) << reply.dump();
  ASSERT_TRUE(reply["reply"].is_string()) << reply.dump();
  ASSERT_FALSE(deltas.empty()) << events.dump();
  std::string joined;
  for (const auto& d : deltas) {
    EXPECT_EQ(d["id"], reply["id"]);
    EXPECT_EQ(d["session"], reply["session"]);
    joined += d["delta"].get<std::string>();
  }
  const std::string text = reply["reply"];
  EXPECT_EQ(alnum(text), alnum(joined)) << text << " / " << joined;
  EXPECT_TRUE(reply["duration"].is_string()) << reply.dump();
  EXPECT_EQ(answer["question"], "Hello Zorel, how are you?");
  // Rendering the answer's Markdown only takes characters away.
  const std::string shown = alnum(answer["shown"].get<std::string>());
  EXPECT_EQ(shown.empty(), alnum(text).empty()) << answer.dump();
  EXPECT_TRUE(subsequence(shown, alnum(text))) << answer.dump();
  EXPECT_EQ(answer["left"], "");  // the send emptied the composer
  EXPECT_TRUE(fs::exists(download_shot));
  EXPECT_TRUE(fs::exists(shot));
}

}  // namespace
}  // namespace zorel_window_test
