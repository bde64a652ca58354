/*
 * Feeds literal JSON to parse_manifest and checks either the parsed fields or a fragment of the
 * error text, with no network involved. The transport test sets PELNARA_STORAGE_URL and reads it
 * back through storage_host and default_config, so each change has to come before the call that is
 * to see it.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "pelnara/testing/scoped_env.hpp"
#include "updater/manifest.hpp"
#include "updater/updater.hpp"

namespace pelnara::updater {
namespace {

TEST(Manifest, ReadsOurPlatformEntry) {
  auto m = parse_manifest(R"({"version":"13.8.0","notes":"Faster export","pub_date":"2025-03-01T10:20:30.5+01:00",
    "platforms":{"windows-x86_64":{"url":"https://h/w.zip"},
                 "linux-x86_64":{"url":"https://h/l.tar.gz","signature":"c2ln"}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "13.8.0");
  EXPECT_EQ(m->semver.minor, 8u);
  EXPECT_EQ(m->notes, "Faster export");
  EXPECT_EQ(m->pub_date, "2025-03-01T10:20:30.5+01:00");
  ASSERT_TRUE(m->release);
  EXPECT_EQ(m->release->url, "https://h/l.tar.gz");
  EXPECT_EQ(m->release->signature, "c2ln");

  // Null notes and a missing pub_date are accepted, the latter as empty text. An empty platforms
  // object is no error either: it just leaves release unset.
  auto minimal = parse_manifest(R"({"version":"1.0.0","notes":null,"platforms":{}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->release);
  EXPECT_EQ(minimal->pub_date, "");
}

TEST(Manifest, MalformedManifestsAreRefusedWithTheirFault) {
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {"not json", "not valid JSON"},
      {"[1]", "not a JSON object"},
      {R"({"platforms":{}})", "has no \"version\""},
      {R"({"version":13,"platforms":{}})", "not a string"},
      {R"({"version":"v13.8.0","platforms":{}})", "invalid version"},
      {R"({"version":"13.8.0"})", "no \"platforms\""},
      {R"({"version":"13.8.0","platforms":[]})", "no \"platforms\""},
      {R"({"version":"13.8.0","notes":5,"platforms":{}})", "\"notes\" is not a string"},
      {R"({"version":"13.8.0","pub_date":"yesterday","platforms":{}})", "RFC 3339"},
      {R"({"version":"13.8.0","pub_date":"2025-13-01T00:00:00Z","platforms":{}})", "RFC 3339"},
      {R"({"version":"13.8.0","platforms":{"linux-x86_64":"https://h/l"}})", "is not an object"},
      {R"({"version":"13.8.0","platforms":{"linux-x86_64":{"signature":"s"}}})", "has no \"url\""},
      {R"({"version":"13.8.0","platforms":{"linux-x86_64":{"url":"https://h","signature":""}}})", "empty"},
      {std::string(kMaxManifestBytes + 1, ' '), "too large"},
  };
  // Only a fragment of each error is compared, so the wording around it may change. The last text
  // is one space longer than kMaxManifestBytes and must fail as too large, not as invalid JSON, so
  // size is judged before parsing.
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().find(c.error_part), std::string::npos) << c.text << " -> " << m.error();
  }
}

TEST(Transport, StorageHostComesFromTheEnvironmentWhenSet) {
  pelnara::testing::ScopedEnv env("PELNARA_STORAGE_URL", "http://127.0.0.1:9/");
  auto host = storage_host();
  ASSERT_TRUE(host) << host.error();
  // The trailing slash is dropped, or the feed path appended below would begin with two.
  EXPECT_EQ(*host, "http://127.0.0.1:9");
  auto config = default_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->feed_url, "http://127.0.0.1:9/Updates/updates.json");
  // This literal has to change together with the program's version.
  EXPECT_EQ(config->current_version, "13.7.1");
  EXPECT_EQ(config->platform, "linux-x86_64");

  env.set("PELNARA_STORAGE_URL", "http://storage.example");
  EXPECT_FALSE(storage_host());
  env.set("PELNARA_STORAGE_URL", "https://storage.example/?a");
  EXPECT_FALSE(storage_host());
  // With the variable unset, a default host is used, of which only the scheme is fixed here.
  env.unset("PELNARA_STORAGE_URL");
  host = storage_host();
  ASSERT_TRUE(host) << host.error();
  EXPECT_TRUE(host->starts_with("https://"));
}

}  // namespace
}  // namespace pelnara::updater
