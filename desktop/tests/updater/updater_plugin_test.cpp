// The updater plug-in as a page sees it: check answers, progress events to
// the page's callback in order, and the relaunch target only after a
// verified install.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "pelnara/base/file_io.hpp"
#include "pelnara/shell/headless.hpp"
#include "pelnara/testing/eventually.hpp"
#include "pelnara/testing/temp_folder.hpp"
#include "program/generated_context.hpp"
#include "updater/loopback_feed.hpp"
#include "updater/test_signer.hpp"
#include "updater/updater_plugin.hpp"

namespace fs = std::filesystem;
using pelnara::shell::Json;
using pelnara::updater::testing::Feed;
using pelnara::updater::testing::make_package;
using pelnara::updater::testing::PackageEntry;
using pelnara::updater::testing::TestSigner;

namespace {

// Builds a message as a page would send it. The id comes back in the reply, which is how send
// finds its answer.
Json call(std::uint64_t id, const std::string& cmd, Json args = Json::object()) {
  return {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

// Runs the plug-in in a headless app against a loopback feed and a small install tree. app_ is
// declared last and so destroyed first, while the feed, key and paths that the config callback
// reads through this still exist.
class UpdaterPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = temp_.path();
    tree_ = parent_ / "app";
    fs::create_directories(tree_);
    ASSERT_TRUE(pelnara::base::write_file_atomic(tree_ / "pelnara_studio", "old program", {.mode = 0755}));

    pelnara::shell::AppBuilder builder;
    // The app and the fixture share this one object, so the tests can see directly whether an
    // install has set the relaunch target.
    builder.manage(relaunch_);
    pelnara::updater::UpdaterPluginOptions options;
    // The configuration is built when the plug-in asks for it, not here, so it picks up the values
    // the members have at that moment.
    options.config = [this]() -> pelnara::shell::Result<pelnara::updater::UpdaterConfig> {
      pelnara::updater::UpdaterConfig config;
      config.feed_url = feed_.url("/Updates/updates.json");
      config.public_key = key_;
      config.current_version = "13.7.1";
      config.install_tree = tree_;
      return config;
    };
    builder.plugin(pelnara::updater::updater_plugin(std::move(options)));
    auto context = pelnara::program::generated_context();
    ASSERT_TRUE(context) << context.error();
    auto app = pelnara::shell::HeadlessApp::create(std::move(builder), std::move(*context));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    app_->start();
    // The config callback reads key_ at call time, so setting it after start is enough as long as
    // no command has been sent yet.
    key_ = signer_.public_key_base64();
  }

  // Both paths are fixed, so a further call replaces the earlier package and manifest, and the
  // next check sees the new pair. The signature is passed on as given, which lets a test publish
  // one that does not match.
  void publish(const std::string& version, const std::string& package, const std::string& signature) {
    feed_.put("/pkg.tar.gz", package);
    Json m = {{"version", version},
              {"notes", "Release notes"},
              {"pub_date", "2025-05-01T08:00:00Z"},
              {"platforms", {{"linux-x86_64", {{"url", feed_.url("/pkg.tar.gz")}, {"signature", signature}}}}}};
    feed_.put("/Updates/updates.json", m.dump());
  }
  std::string package() {
    return make_package({{PackageEntry::File, "pelnara_studio", "new program", 0755},
                         {PackageEntry::File, "data.bin", std::string(300000, 'd')}});
  }
  // The page's calls and what came back, from the splash window.
  pelnara::shell::PageDelivery send(std::uint64_t id, const std::string& cmd, Json args = Json::object()) {
    app_->page_message("splashscreen", call(id, cmd, std::move(args)));
    pelnara::shell::PageDelivery answer;
    // Replies arrive asynchronously, so the list is polled every 5 ms for up to 10 seconds.
    const bool answered = pelnara::testing::eventually(
        [&] {
          app_->settle();
          for (auto& d : app_->deliveries("splashscreen")) {
            // Events share this list and carry the handler number as their id, so the kind must
            // match as well. Ids must not repeat within a test, or the older reply would be found
            // first.
            if (d.kind != pelnara::shell::PageDelivery::Kind::Reply || d.id != id) continue;
            answer = d;
            return true;
          }
          return false;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
    // A missing reply is recorded as a failure and a default answer is returned, since a fatal
    // assertion cannot be used in a function with a result.
    if (!answered) ADD_FAILURE() << "no answer to " << cmd;
    return answer;
  }
  // Keeps the order of delivery, which the checks on the first and last event rely on.
  std::vector<Json> events_to(std::uint64_t handler) {
    std::vector<Json> out;
    for (auto& d : app_->deliveries("splashscreen")) {
      if (d.kind == pelnara::shell::PageDelivery::Kind::Event && d.id == handler) out.push_back(d.value);
    }
    return out;
  }
  std::string program_text() { return *pelnara::base::read_file(tree_ / "pelnara_studio"); }

  Feed feed_;
  TestSigner signer_;
  std::string key_;
  pelnara::testing::TempFolder temp_;
  fs::path parent_, tree_;
  std::shared_ptr<pelnara::updater::PendingRelaunch> relaunch_ = std::make_shared<pelnara::updater::PendingRelaunch>();
  std::unique_ptr<pelnara::shell::HeadlessApp> app_;
};

TEST_F(UpdaterPlugin, SignedUpdateReportsStartChunksFinishAndSetsTheRelaunch) {
  std::string pkg = package();
  publish("13.8.0", pkg, signer_.sign(pkg, true));

  auto checked = send(1, "plugin:updater|check");
  ASSERT_TRUE(checked.ok) << checked.value;
  EXPECT_EQ(checked.value["version"], "13.8.0");
  EXPECT_EQ(checked.value["currentVersion"], "13.7.1");
  EXPECT_EQ(checked.value["body"], "Release notes");
  // A check only makes an offer; it must not set the relaunch target.
  EXPECT_FALSE(relaunch_->get());

  // rid names the offer that the check returned, and onEvent is the handler number under which the
  // progress events come back.
  auto done = send(2, "plugin:updater|download_and_install", {{"rid", checked.value["rid"]}, {"onEvent", 41}});
  ASSERT_TRUE(done.ok) << done.value;
  auto events = events_to(41);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.front()["data"]["contentLength"], pkg.size());
  EXPECT_EQ(events.back(), Json({{"event", "Finished"}}));
  std::size_t chunks = 0;
  // Skips the first and last event: with 5 events, i runs from 1 to 3. The chunk sizes are summed
  // because their number depends on how the data arrives.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    chunks += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(chunks, pkg.size());

  ASSERT_TRUE(relaunch_->get());
  EXPECT_EQ(*relaunch_->get(), tree_ / "pelnara_studio");
  EXPECT_EQ(program_text(), "new program");

  // An offer is used once.
  auto again = send(3, "plugin:updater|download_and_install", {{"rid", checked.value["rid"]}, {"onEvent", 42}});
  EXPECT_FALSE(again.ok);
  // A used offer is refused before even Started is sent.
  EXPECT_TRUE(events_to(42).empty());
}

TEST_F(UpdaterPlugin, RefusedPackageRejectsWithoutFinishOrRelaunch) {
  std::string pkg = package();
  std::string tampered = pkg;
  // One flipped bit in the middle leaves the size unchanged, so the length cannot give the change
  // away.
  tampered[tampered.size() / 2] ^= 1;
  TestSigner stranger;
  const std::pair<const char*, std::pair<std::string, std::string>> cases[] = {
      {"tampered package", {tampered, signer_.sign(pkg, true)}},
      {"signed by another key", {pkg, stranger.sign(pkg, false)}},
  };
  std::uint64_t id = 10;
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    publish("13.8.0", c.first, c.second);
    auto checked = send(id++, "plugin:updater|check");
    ASSERT_TRUE(checked.ok) << checked.value;
    // The id has already been raised by the check, so the first case uses ids 10 and 11 with
    // handler 111, and the second 12 and 13 with handler 113. No case sees another's events.
    std::uint64_t handler = 100 + id;
    auto done =
        send(id++, "plugin:updater|download_and_install", {{"rid", checked.value["rid"]}, {"onEvent", handler}});
    EXPECT_FALSE(done.ok);
    EXPECT_TRUE(done.value.is_string() && !done.value.get<std::string>().empty());
    // Started and Progress may already have been sent, because the bytes must arrive before they
    // can be verified. Only Finished would claim success.
    for (auto& e : events_to(handler)) EXPECT_NE(e["event"], "Finished");
    EXPECT_FALSE(relaunch_->get());
    EXPECT_EQ(program_text(), "old program");
  }
}

TEST_F(UpdaterPlugin, CheckAnswersNullUnlessNewerAndRejectsFeedFaults) {
  std::string pkg = package();
  std::uint64_t id = 1;
  // None of these is above 13.7.1: build metadata does not count in the order, and a pre-release
  // comes before its release. The answer is a successful null, so a page can tell "nothing new"
  // from a fault.
  for (const char* version : {"13.7.1", "13.7.0", "13.7.1+build.5", "13.7.1-rc.1"}) {
    SCOPED_TRACE(version);
    publish(version, pkg, signer_.sign(pkg, true));
    auto checked = send(id++, "plugin:updater|check");
    ASSERT_TRUE(checked.ok) << checked.value;
    EXPECT_TRUE(checked.value.is_null());
  }
  feed_.put("/Updates/updates.json", "not json");
  EXPECT_FALSE(send(id++, "plugin:updater|check").ok);
  // No check has handed out rid 999, and the next call leaves the rid out altogether. Both must be
  // rejected.
  EXPECT_FALSE(send(id++, "plugin:updater|download_and_install", {{"rid", 999}, {"onEvent", 1}}).ok);
  EXPECT_FALSE(send(id++, "plugin:updater|download_and_install", {{"onEvent", 1}}).ok);
}

}  // namespace
