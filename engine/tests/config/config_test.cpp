/*
 * Runs config::server_url() over a table of addresses, each placed in PELNARA_CLOUD_URL for one
 * loop pass, and checks either the returned address or the opening words of the refusal.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include "pelnara/testing/scoped_env.hpp"

using namespace pelnara::engine;

// The Engine judges its cloud host as the desktop program does.
TEST(CloudHost, JudgedByTheSharedHostRule) {
  struct Case {
    const char* url;
    const char* accepted;  // nullptr: refused
  } cases[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://host/", "https://host"},
      {"HTTP://LocalHost:9", "HTTP://LocalHost:9"},
      {"http://127.0.0.01:80", nullptr},
      {"http://example.com", nullptr},
      {"http://127.0.0.1@example.com", nullptr},
      {"ftp://127.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    pelnara::testing::ScopedEnv over("PELNARA_CLOUD_URL", c.url);
    auto url = config::server_url();
    if (c.accepted) {
      ASSERT_TRUE(url) << c.url << ": " << url.error();
      EXPECT_EQ(*url, c.accepted);
    } else {
      ASSERT_FALSE(url) << c.url << " accepted as " << *url;
      EXPECT_TRUE(url.error().starts_with("Cloud host setting ")) << url.error();
    }
  }
}
