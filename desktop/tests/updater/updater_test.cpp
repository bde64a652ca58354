/*
 * Runs the whole update path against a loopback feed: check_for_update reads the manifest, and
 * download_and_install fetches, verifies and unpacks the package and swaps the install tree. The
 * fixture holds the configuration, the old tree and a snapshot of it. Tests publish a package and
 * manifest, then look at the result, the callbacks and the disk. A refused update must leave both
 * the tree and its parent folder as they were.
 */
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "loopback_feed.hpp"
#include "pelnara/base/base64.hpp"
#include "pelnara/base/crypto.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/testing/temp_folder.hpp"
#include "test_signer.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;

namespace pelnara::updater {
namespace {

using testing::Feed;
using testing::make_package;
using testing::PackageEntry;
using testing::TestSigner;

// The URL and signature go in unchecked, so a test can build a manifest with a bad address or a
// malformed signature.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  nlohmann::json m = {{"version", version},
                      {"notes", "Release notes"},
                      {"pub_date", "2025-05-01T08:00:00Z"},
                      {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
  return m.dump();
}

// Maps each relative path to the SHA-256 of its content, or to a marker for a folder. Comparing
// two snapshots therefore shows added, removed and changed files as well as empty folders, but not
// changed modes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    auto rel = fs::relative(e.path(), dir).string();
    files[rel] =
        e.is_regular_file() ? base::hex_lower(base::sha256(base::as_bytes(*base::read_file(e.path())))) : "<dir>";
  }
  return files;
}

// The tree sits alone in its parent folder, so whatever an update leaves beside it shows up in a
// plain listing.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = temp_.path();
    tree_ = parent_ / "app";
    fs::create_directories(tree_ / "bin/engine");
    ASSERT_TRUE(base::write_file_atomic(tree_ / "pelnara_studio", "old program", {.mode = 0755}));
    ASSERT_TRUE(base::write_file_atomic(tree_ / "bin/engine/Pelnara Engine", "old engine", {.mode = 0755}));
    ASSERT_TRUE(base::write_file_atomic(tree_ / "only-in-old", "x"));
    // An unusual mode, so that the check after the install can tell a kept mode from one a new
    // folder would commonly get.
    fs::permissions(tree_, fs::perms(0750));
    // Has to follow the last write to the tree, or the comparison in expect_old_tree_untouched
    // would fail.
    old_tree_ = snapshot(tree_);
    config_.feed_url = feed_.url("/Updates/updates.json");
    config_.public_key = signer_.public_key_base64();
    config_.current_version = "13.7.1";
    config_.install_tree = tree_;
  }

  // Extra entries go last, so a hostile one is met only after good files have been listed, and its
  // refusal has to cover those too.
  std::string new_package(std::vector<PackageEntry> extra = {}) {
    std::vector<PackageEntry> entries = {
        {PackageEntry::File, "pelnara_studio", "new program", 0755},
        {PackageEntry::File, "bin/engine/Pelnara Engine", std::string(100000, 'e'), 0755},
        {PackageEntry::File, "only-in-new", "y"},
    };
    entries.insert(entries.end(), extra.begin(), extra.end());
    return make_package(entries);
  }
  // Publishes the package and a manifest of the version; answers the check.
  tl::expected<std::optional<Update>, std::string> publish(const std::string& version, const std::string& package,
                                                           const std::string& signature, bool chunked = false) {
    feed_.put("/pkg.tar.gz", package, chunked);
    feed_.put("/Updates/updates.json", manifest(version, feed_.url("/pkg.tar.gz"), signature));
    return check_for_update(config_);
  }
  // Looks at the parent folder as well, since a failed install could leave the tree intact and
  // still forget its staging folder.
  void expect_old_tree_untouched() {
    EXPECT_EQ(snapshot(tree_), old_tree_);
    std::vector<std::string> siblings;
    for (auto& e : fs::directory_iterator(parent_)) siblings.push_back(e.path().filename().string());
    EXPECT_EQ(siblings, std::vector<std::string>{"app"}) << "staging folder left behind";
  }

  Feed feed_;
  TestSigner signer_;
  UpdaterConfig config_;
  pelnara::testing::TempFolder temp_;
  fs::path parent_, tree_;
  std::map<std::string, std::string> old_tree_;
};

TEST_F(Updater, SignedPackageInstallsAndPointsTheRelaunchIntoTheNewTree) {
  // Both passes share one fixture, so the second installs over the tree that the first has put in
  // place.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "no content length" : "with content length");
    std::string package = new_package();
    auto update = publish("13.8.0", package, base::base64_encode(signer_.sign(package, true)), chunked);
    ASSERT_TRUE(update) << update.error();
    // Two layers: the outer result tells whether the check worked, the inner optional whether
    // there is an update to offer.
    ASSERT_TRUE(*update);
    EXPECT_EQ((*update)->version, "13.8.0");
    EXPECT_EQ((*update)->notes, "Release notes");
    EXPECT_EQ((*update)->pub_date, "2025-05-01T08:00:00Z");

    // A tree given as "app/" is the same folder.
    config_.install_tree = chunked ? fs::path(tree_.string() + "/") : tree_;
    // Leftovers of an interrupted run go with the next one.
    fs::create_directories(parent_ / ".app.update-Ab12Cd/new");

    std::vector<std::string> events;
    std::optional<std::uint64_t> announced;
    std::uint64_t received = 0;
    // An absent length is passed on as an empty optional, which is what the chunked pass expects.
    ProgressCallbacks progress{[&](std::optional<std::uint64_t> length) {
                                 events.push_back("start");
                                 announced = length;
                               },
                               [&](std::size_t n) {
                                 // Runs of chunks are noted once, so the expected list does not
                                 // depend on how many pieces the download came in. The start
                                 // callback comes first, so there is a last element to look at.
                                 if (events.back() != "chunk") events.push_back("chunk");
                                 received += n;
                               },
                               [&] { events.push_back("finish"); }};
    auto relaunch = download_and_install(config_, **update, progress);
    ASSERT_TRUE(relaunch) << relaunch.error();
    // Must hold in the chunked pass too, where install_tree ends in a slash. Such a path has an
    // empty filename and the tree itself as its parent_path, so using it as it stands would put
    // the staging folder inside the tree.
    EXPECT_EQ(*relaunch, tree_ / "pelnara_studio");
    EXPECT_EQ(*base::read_file(*relaunch), "new program");
    EXPECT_EQ(events, (std::vector<std::string>{"start", "chunk", "finish"}));
    EXPECT_EQ(received, package.size());
    if (chunked) EXPECT_FALSE(announced);
    else EXPECT_EQ(announced, package.size());
    EXPECT_TRUE(fs::exists(tree_ / "only-in-new"));
    EXPECT_FALSE(fs::exists(tree_ / "only-in-old"));
    // The package has no entry for the top folder, so the mode can only come from the old tree.
    EXPECT_EQ(fs::status(tree_).permissions(), fs::perms(0750)) << "the tree keeps its folder's mode";
    std::vector<std::string> siblings;
    for (auto& e : fs::directory_iterator(parent_)) siblings.push_back(e.path().filename().string());
    EXPECT_EQ(siblings, std::vector<std::string>{"app"});
  }
}

TEST_F(Updater, RefusedPackagesLeaveTheOldTreeWorking) {
  TestSigner other;
  std::string good = new_package();
  std::string tampered = good;
  tampered[tampered.size() / 2] ^= 0x01;
  // Correctly signed, so the signature check lets it through and the refusal has to come from
  // unpacking.
  std::string hostile = new_package({{PackageEntry::File, "../escape", "x"}});
  std::string no_program = make_package({{PackageEntry::File, "readme", "x"}});
  // The limit defaults to 1 GiB. The last case sets it one byte below the package size, the
  // smallest excess that must be refused.
  struct Case {
    const char* what;
    std::string served;
    std::string signature;
    std::uint64_t limit = std::uint64_t{1} << 30;
  } cases[] = {
      {"tampered package", tampered, signer_.sign(good, true)},
      {"tampered legacy-signed package", tampered, signer_.sign(good, false)},
      {"signed by another key", good, other.sign(good, true)},
      {"malformed signature", good, "bm90IGEgc2lnbmF0dXJl"},
      {"signed but hostile", hostile, signer_.sign(hostile, true)},
      {"signed but without the program", no_program, signer_.sign(no_program, true)},
      {"larger than the limit", good, signer_.sign(good, true), good.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto update = publish("13.8.0", c.served, c.signature);
    // The check still makes an offer in every case, even with a malformed signature; the refusal
    // is left to the install.
    ASSERT_TRUE(update && *update);
    bool finished = false;
    config_.max_package_bytes = c.limit;
    // The first two callbacks are null, so the install has to cope with missing ones. The later
    // calls pass none at all.
    auto result = download_and_install(config_, **update, {nullptr, nullptr, [&] { finished = true; }});
    EXPECT_FALSE(result);
    EXPECT_FALSE(finished);
    expect_old_tree_untouched();
  }
  // A wrong configured key refuses a package that is fine otherwise.
  auto update = publish("13.8.0", good, signer_.sign(good, true));
  ASSERT_TRUE(update && *update);
  // The last case left the limit just under the package size. Without this reset the package would
  // fail for its size and the wrong key would go untested.
  config_.max_package_bytes = std::uint64_t{1} << 30;
  config_.public_key = other.public_key_base64();
  auto result = download_and_install(config_, **update, {});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("refused"), std::string::npos) << result.error();
  expect_old_tree_untouched();
  // A missing package on the feed.
  feed_.put("/Updates/updates.json", manifest("13.8.0", feed_.url("/missing.tar.gz"), signer_.sign(good, true)));
  update = check_for_update(config_);
  ASSERT_TRUE(update && *update);
  // The right key goes back in, so that the missing package is the only fault left to report.
  config_.public_key = signer_.public_key_base64();
  result = download_and_install(config_, **update, {});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("404"), std::string::npos) << result.error();
  expect_old_tree_untouched();
}

TEST_F(Updater, OnlyAStrictlyNewerVersionIsOffered) {
  std::string package = new_package();
  std::string sig = signer_.sign(package, true);
  // Build metadata is ignored and a pre-release ranks below its release, so the first three are
  // not newer. 13.6.99 is older because the minor number decides before the patch number is looked
  // at.
  for (const char* version : {"13.7.1", "13.7.1+build.9", "13.7.1-rc.1", "13.7.0", "13.6.99", "1.0.0"}) {
    auto update = publish(version, package, sig);
    ASSERT_TRUE(update) << version << ": " << update.error();
    EXPECT_FALSE(*update) << version;
  }
  // 13.7.2-beta.1 counts as newer: patch 2 against 1 settles it before the pre-release tag
  // matters.
  for (const char* version : {"13.7.2-beta.1", "13.7.2", "14.0.0"}) {
    auto update = publish(version, package, sig);
    ASSERT_TRUE(update) << version << ": " << update.error();
    EXPECT_TRUE(*update) << version;
  }
  // Not newer: no entry for our platform is needed.
  feed_.put("/Updates/updates.json", R"({"version":"13.7.1","platforms":{}})");
  auto same = check_for_update(config_);
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(*same);
  expect_old_tree_untouched();
}

TEST_F(Updater, FeedFaultsAreErrors) {
  struct Case {
    const char* what;
    std::string body;  // empty: the feed answers 404
    const char* error_part;
  } cases[] = {
      {"missing manifest", "", "HTTP 404"},
      {"not JSON", "<html>", "not valid JSON"},
      {"newer without our platform", R"({"version":"13.8.0","platforms":{"windows-x86_64":{}}})", "no package"},
      {"package over plain http", manifest("13.8.0", "http://example.com/p.tar.gz", "s"), "loopback"},
      {"manifest over the size limit", std::string(kMaxManifestBytes + 10, ' '), "limit"},
  };
  // The package address over plain http must already fail here, at the check, before any download
  // is tried.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new feed for each case hides the fixture's own and starts with nothing published, so an
    // empty body gives a 404.
    Feed feed;
    if (!c.body.empty()) feed.put("/Updates/updates.json", c.body);
    config_.feed_url = feed.url("/Updates/updates.json");
    auto update = check_for_update(config_);
    ASSERT_FALSE(update);
    EXPECT_NE(update.error().find(c.error_part), std::string::npos) << update.error();
  }
  // The same rule holds for the feed's own address: plain http to a named host is refused.
  config_.feed_url = "http://storage.example/Updates/updates.json";
  EXPECT_FALSE(check_for_update(config_));
}

}  // namespace
}  // namespace pelnara::updater
