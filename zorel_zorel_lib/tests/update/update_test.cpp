#include "update/update.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include "service_fixture.h"
#include "update/archive.h"
#include "update/signing.h"

namespace zorel_zorel_lib::update {
namespace {

namespace fs = std::filesystem;
using zorel_test::unwrap;

TEST(Versions, SemanticVersionOrder) {
  const char* ascending[] = {"0.9.9",       "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",         "1.0.0+build.1",
                             "1.0.0+build.2", "1.0.1",      "1.2.0",        "1.10.0",          "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_version(ascending[i]);
    auto b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(compare(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare(*b, *a), 0);
    EXPECT_EQ(compare(*a, *a), 0);
  }
  EXPECT_EQ(to_string(*parse_version("vv1.2.3-rc.1+x")), "1.2.3-rc.1+x");
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.x", "a1.2.3",
                          "1..3", "1.2.3-a..b", "1.2.3 "})
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
}

TEST(Versions, Rfc3339Times) {
  for (const char* good : {"2026-12-17T19:41:17Z", "2026-12-17t19:41:17.123456z", "2024-02-29T00:00:00+01:00",
                           "2026-06-30T23:59:60-05:30"})
    EXPECT_TRUE(is_rfc3339(good)) << good;
  for (const char* bad : {"2026-12-17", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2026-12-17T24:00:00Z",
                          "2026-12-17T19:41:17", "2026-12-17T19:41:17+0100", "2026-12-17T19:41:17.Z", "yesterday"})
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

class Replies : public ::testing::Test {
 protected:
  Updater updater(std::string bundle_type = "unknown") {
    UpdaterConfig c;
    c.endpoints = {"https://example.invalid/{{target}}/{{arch}}/{{current_version}}"};
    c.pubkey = key.public_base64();
    c.current_version = "1.0.0";
    c.bundle_type = std::move(bundle_type);
    return unwrap(Updater::create(c));
  }
  zorel_test::TestKey key;
};

TEST_F(Replies, ThePlatformEntryIsChosenByPackageKindThenArchitecture) {
  auto reply = nlohmann::json::parse(R"({
    "version": "v1.1.0", "notes": "Faster.", "pub_date": "2026-12-01T10:00:00Z",
    "platforms": {
      "linux-x86_64-appimage": {"url": "https://x/app", "signature": "A"},
      "linux-x86_64": {"url": "https://x/plain", "signature": "P"},
      "windows-x86_64": {"url": "https://x/win", "signature": "W"}}})");
  auto appimage = unwrap(updater("appimage").read_reply(reply));
  ASSERT_TRUE(appimage.has_value());
  EXPECT_EQ(appimage->url, "https://x/app");
  EXPECT_EQ(to_string(appimage->version), "1.1.0");
  EXPECT_EQ(appimage->notes, std::optional<std::string>("Faster."));
  auto deb = unwrap(updater("deb").read_reply(reply));
  ASSERT_TRUE(deb.has_value());
  EXPECT_EQ(deb->url, "https://x/plain");

  reply["platforms"].erase("linux-x86_64");
  reply["platforms"]["linux-x86_64-appimage"].erase("signature");
  EXPECT_FALSE(updater("appimage").read_reply(reply).has_value());  // newer, but nothing for this platform
  reply["version"] = "1.0.0";
  EXPECT_FALSE(unwrap(updater("appimage").read_reply(reply)).has_value());  // not newer: no release at all
}

TEST_F(Replies, UnusableRepliesAreRefused) {
  for (const char* text : {R"([])", R"({"url":"u","signature":"s"})", R"({"version":"one","url":"u","signature":"s"})",
                           R"({"version":"2.0.0","url":"u"})", R"({"version":"2.0.0","signature":"s"})",
                           R"({"version":"2.0.0","url":"u","signature":"s","pub_date":"last week"})",
                           R"({"version":"2.0.0","url":"u","signature":"s","notes":5})"})
    EXPECT_FALSE(updater().read_reply(nlohmann::json::parse(text)).has_value()) << text;
  EXPECT_TRUE(updater().read_reply(nlohmann::json::parse(R"({"version":"2.0.0","url":"u","signature":"s"})")));
}

TEST_F(Replies, ThePlaceholdersAreFilledLiterallyAndEncoded) {
  UpdaterConfig c;
  c.endpoints = {"x"};
  c.pubkey = key.public_base64();
  c.current_version = "1.0.0+b.1";
  c.bundle_type = "appimage";
  auto u = unwrap(Updater::create(c));
  EXPECT_EQ(u.endpoint_url("https://h/u/{{target}}/%7B%7Barch%7D%7D/{{current_version}}/{{bundle_type}}"),
            "https://h/u/linux/x86_64/1.0.0%2Bb.1/appimage");
}

// The update service and the install folder; the running version is 1.0.0.
class Updates : public zorel_test::ServiceFixture {
 protected:
  static constexpr const char* kManifest = "/api/zorel-zorel/update/linux/x86_64/1.0.0";

  void SetUp() override {
    ServiceFixture::SetUp();
    services_->update_endpoint = svc_.origin() + "/api/zorel-zorel/update/{{target}}/{{arch}}/{{current_version}}";
    services_->update_pubkey = key.public_base64();
    services_->bundle_type = "appimage";
    installed = base_ / "install" / "Zorel.AppImage";
    put(installed, "old program");
    fs::permissions(installed, fs::perms(0755));
    setenv("APPIMAGE", installed.c_str(), 1);
  }
  void TearDown() override {
    ServiceFixture::TearDown();  // stops the check loop first: it reads APPIMAGE
    unsetenv("APPIMAGE");
  }

  void start(bool loop = false, std::chrono::seconds period = std::chrono::seconds(21600)) {
    InitOptions o;
    o.start_loop = loop;
    o.period = period;
    o.restart = [this](const fs::path& p) -> webview::Result<void> {
      restarted_from = p;
      return {};
    };
    init(app(), o);
  }
  // Offers `version` at the manifest route with its bundle and signature.
  void offer(const std::string& version, const std::string& bundle, const std::string& signature) {
    const std::string path = "/bundle/Zorel-" + version + ".AppImage";
    nlohmann::json m = {{"version", version},
                        {"notes", "Notes of " + version},
                        {"pub_date", "2026-12-01T10:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", svc_.origin() + path}, {"signature", signature}}}}}};
    svc_.reply("GET", kManifest, 200, m.dump());
    svc_.reply("GET", path, 200, bundle, "application/octet-stream");
  }
  void offer(const std::string& version, const std::string& bundle) {
    offer(version, bundle, key.signature_base64(bundle));
  }
  std::string pending_version() {
    auto p = app().state<PendingUpdate>();
    std::lock_guard lock(p->mutex);
    return p->release ? to_string(p->release->version) : "<none>";
  }
  std::string install_error(std::chrono::seconds limit = std::chrono::seconds(1800)) {
    auto r = install(app(), *app().state<PendingUpdate>(), limit);
    return r ? "<installed>" : r.error();
  }
  void expect_untouched() {
    EXPECT_EQ(get(installed), "old program");
    EXPECT_FALSE(restarted_from.has_value());
    for (const auto& e : fs::directory_iterator(installed.parent_path()))
      EXPECT_EQ(e.path(), installed) << "left behind: " << e.path();
  }

  zorel_test::TestKey key;
  fs::path installed;
  std::optional<fs::path> restarted_from;
};

TEST_F(Updates, ANewerReleaseIsKeptAndAnnouncedAtEveryCheck) {
  start();
  offer("1.1.0", "new program");
  unwrap(check(app()));
  unwrap(check(app()));
  EXPECT_EQ(pending_version(), "1.1.0");
  auto events = events_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "update_available");
  EXPECT_EQ(events[0].second.dump(), R"({"version":"1.1.0","notes":"Notes of 1.1.0","selfUpdate":true})");
  auto seen = svc_.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].accept, "application/json");

  unsetenv("APPIMAGE");
  unwrap(check(app()));
  EXPECT_FALSE(events_->events().back().second["selfUpdate"].get<bool>());
  setenv("APPIMAGE", "", 1);
  unwrap(check(app()));
  EXPECT_TRUE(events_->events().back().second["selfUpdate"].get<bool>());
}

TEST_F(Updates, NoReleaseSameVersionAndDowngradesAreNotAnnounced) {
  start();
  svc_.reply("GET", kManifest, 204, "");
  unwrap(check(app()));
  for (const char* version : {"1.0.0", "0.9.0", "1.0.0-rc.1"}) {
    offer(version, "an older program");
    unwrap(check(app()));
  }
  EXPECT_EQ(pending_version(), "<none>");
  EXPECT_EQ(events_->count("update_available"), 0u);
  EXPECT_EQ(install_error(), "no_update");
  expect_untouched();
}

TEST_F(Updates, AReplayedOlderManifestDoesNotReplaceTheNewerRelease) {
  start();
  offer("1.1.0", "release 1.1.0");
  const std::string old_sig = key.signature_base64("release 1.1.0");
  offer("1.2.0", "release 1.2.0");
  unwrap(check(app()));
  offer("1.1.0", "release 1.1.0", old_sig);  // an old, correctly signed answer served again
  auto r = check(app());
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(pending_version(), "1.2.0");
  EXPECT_EQ(events_->count("update_available"), 1u);
  // A later check that finds nothing keeps the record.
  svc_.reply("GET", kManifest, 204, "");
  unwrap(check(app()));
  EXPECT_EQ(install_error(), "<installed>");
  EXPECT_EQ(get(installed), "release 1.2.0");
}

TEST_F(Updates, AGoodBundleReplacesTheInstalledFileAndRestarts) {
  start();
  offer("1.1.0", "new program");
  unwrap(check(app()));
  EXPECT_EQ(install_error(), "<installed>");
  EXPECT_EQ(get(installed), "new program");
  EXPECT_EQ(fs::status(installed).permissions(), fs::perms(0755));
  EXPECT_EQ(restarted_from, std::optional<fs::path>(installed));
  EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator()), 1);
  auto seen = svc_.seen();
  EXPECT_EQ(seen.back().accept, "application/octet-stream");
}

TEST_F(Updates, ACompressedBundleIsVerifiedThenUnpacked) {
  start();
  // The signature covers the compressed file.
  const std::string program = "new program from the archive";
  const std::string gz = zorel_test::gzip(zorel_test::tar({{"Zorel.AppImage", program}}));
  offer("1.1.0", gz, key.signature_base64(program));  // signed the wrong thing
  unwrap(check(app()));
  EXPECT_EQ(install_error(), "update_failed");
  expect_untouched();
  offer("1.1.0", gz);
  unwrap(check(app()));
  EXPECT_EQ(install_error(), "<installed>");
  EXPECT_EQ(get(installed), program);
}

TEST_F(Updates, BadBundlesAreRefusedAndTheInstalledProgramIsLeftAlone) {
  zorel_test::TestKey stranger;
  const std::string bundle(64 * 1024, 'n');
  struct Case {
    const char* name;
    std::function<void()> serve;
    const char* logged;
  } cases[] = {
      {"bad signature", [&] { offer("1.1.0", bundle, key.signature_base64("something else")); },
       "the signature does not match the file"},
      {"another key", [&] { offer("1.1.0", bundle, stranger.signature_base64(bundle)); }, "another key"},
      {"truncated bundle",
       [&] {
         offer("1.1.0", bundle);
         svc_.reply("GET", "/bundle/Zorel-1.1.0.AppImage", 200, bundle.substr(0, bundle.size() / 2),
                    "application/octet-stream");
       },
       "the signature does not match the file"},
      {"signature not base64", [&] { offer("1.1.0", bundle, "%%%"); }, "not base64"},
      {"download refused",
       [&] {
         offer("1.1.0", bundle);
         svc_.reply("GET", "/bundle/Zorel-1.1.0.AppImage", 404, "gone", "text/plain");
       },
       "404"},
  };
  start();
  for (const auto& c : cases) {
    c.serve();
    unwrap(check(app()));
    EXPECT_EQ(install_error(), "update_failed") << c.name;
    EXPECT_NE(logs_.text().find(c.logged), std::string::npos) << c.name << "\n" << logs_.text();
    expect_untouched();
  }
}

TEST_F(Updates, ADowngradeRecordIsRefusedAtInstallToo) {
  start();
  const std::string bundle = "an old program";
  auto p = app().state<PendingUpdate>();
  Release old;
  old.version = *parse_version("0.9.0");
  old.url = svc_.origin() + "/bundle/old";
  old.signature = key.signature_base64(bundle);
  svc_.reply("GET", "/bundle/old", 200, bundle, "application/octet-stream");
  {
    std::lock_guard lock(p->mutex);
    p->release = old;
  }
  EXPECT_EQ(install_error(), "update_failed");
  EXPECT_NE(logs_.text().find("is not newer than the running 1.0.0"), std::string::npos) << logs_.text();
  expect_untouched();
}

TEST_F(Updates, InstallCodesComeBeforeAnyWork) {
  start();
  EXPECT_EQ(install_error(), "no_update");
  offer("1.1.0", "new program");
  unwrap(check(app()));
  unsetenv("APPIMAGE");
  EXPECT_EQ(install_error(), "not_self_updating");
  setenv("APPIMAGE", installed.c_str(), 1);
  EXPECT_EQ(install_error(std::chrono::seconds(0)), "update_failed");
  EXPECT_NE(logs_.text().find("update install: timed out"), std::string::npos);
  expect_untouched();
  EXPECT_EQ(pending_version(), "1.1.0");  // kept for another attempt
}

TEST_F(Updates, WithoutAKeyUpdatesAreOff) {
  services_->update_pubkey = "";
  start();
  EXPECT_EQ(app().state<PendingUpdate>(), nullptr);
  EXPECT_NE(logs_.text().find("updates are off: no update public key is configured"), std::string::npos);
  EXPECT_FALSE(check(app()).has_value());
  services_->update_pubkey = zorel_test::base64("untrusted comment: x\nAAAA\n");
  start();
  EXPECT_EQ(app().state<PendingUpdate>(), nullptr);
  EXPECT_TRUE(svc_.seen().empty());
}

TEST_F(Updates, TheLoopChecksAtOnceAndAgainAfterEachPeriod) {
  offer("1.1.0", "new program");
  start(/*loop=*/true, std::chrono::seconds(0));
  ASSERT_TRUE(eventually([&] { return events_->count("update_available") >= 3; }));
}

TEST_F(Updates, AFailedCheckIsLoggedByTheLoop) {
  svc_.reply("GET", kManifest, 500, "oops", "text/plain");
  start(/*loop=*/true);
  ASSERT_TRUE(eventually([&] { return logs_.text().find("update check: ") != std::string::npos; }));
  EXPECT_NE(logs_.text().find("500"), std::string::npos);
}

}  // namespace
}  // namespace zorel_zorel_lib::update
