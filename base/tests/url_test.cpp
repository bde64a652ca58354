#include "pelnara/base/url.hpp"

#include <gtest/gtest.h>

namespace pelnara::base {
namespace {

TEST(Transport, PlainHttpOnlyForLoopbackHosts) {
  const char* allowed[] = {"https://storage.pelnara.studio",
                           "https://example.com:8443/x?y=1",
                           "http://127.0.0.1:8080",
                           "http://127.255.0.1/a",
                           "http://localhost:9/Updates",
                           "http://LOCALHOST",
                           "http://[::1]:3000/x"};
  for (const char* url : allowed) EXPECT_TRUE(check_transport(url)) << url << ": " << check_transport(url).error();

  struct Refused {
    const char* url;
    const char* error;
  };
  const Refused refused[] = {
      {"http://example.com", "plain http is only allowed for loopback hosts: example.com"},
      {"http://128.0.0.1", "plain http is only allowed for loopback hosts: 128.0.0.1"},
      {"http://127.0.0.1.example.com/", "plain http is only allowed for loopback hosts: 127.0.0.1.example.com"},
      {"http://1270.0.0.1", "plain http is only allowed for loopback hosts: 1270.0.0.1"},
      {"http://[::2]", "plain http is only allowed for loopback hosts: [::2]"},
      {"ftp://127.0.0.1/x", "unsupported URL scheme: ftp"},
      {"file:///etc/passwd", "unsupported URL scheme: file"},
      {"https://user:pw@example.com", "URL must not carry user credentials"},
      {"http://127.0.0.1@example.com", "URL must not carry user credentials"},
      {"not a url", "not a valid URL"},
      {"", "not a valid URL"},
  };
  for (const auto& c : refused) {
    auto verdict = check_transport(c.url);
    ASSERT_FALSE(verdict) << c.url;
    EXPECT_EQ(verdict.error(), c.error) << c.url;
  }
}

TEST(Transport, RuleOnSchemeAndHost) {
  EXPECT_EQ(transport_of("https", "example.com"), Transport::allowed);
  EXPECT_EQ(transport_of("HTTPS", "example.com"), Transport::allowed);
  EXPECT_EQ(transport_of("http", "LocalHost"), Transport::allowed);
  EXPECT_EQ(transport_of("http", "localhost.example.com"), Transport::plain_http_elsewhere);
  EXPECT_EQ(transport_of("http", "127.0.0.01"), Transport::plain_http_elsewhere);
  EXPECT_EQ(transport_of("ws", "127.0.0.1"), Transport::other_scheme);
}

TEST(Url, PartsAndRedaction) {
  auto parts = parse_url("HTTP://User@LocalHost:9/a?b#c");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "http");
  EXPECT_TRUE(parts->has_user);
  EXPECT_FALSE(parse_url("/relative/path"));

  EXPECT_EQ(redact_url("https://h.example/p/a.tar.gz?X-Sig=secret#f"), "https://h.example/p/a.tar.gz");
  EXPECT_EQ(redact_url("https://me:pw@h.example/a?k=v"), "https://h.example/a");
  EXPECT_EQ(redact_url("no url"), "(invalid URL)");
}

TEST(Url, PathSegmentKeepsOnlyPathCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"MH", "MH"},
      {"", ""},
      {"P 9", "P%209"},
      {"a/b?c#d%41", "a%2Fb%3Fc%23d%2541"},
      {"-._~!$&'()*+,;=:@Az09", "-._~!$&'()*+,;=:@Az09"},
      {"\u00c9t\u00e9", "%C3%89t%C3%A9"},
      {"line\r\nX-Evil: 1", "line%0D%0AX-Evil:%201"},
      {"../x", "..%2Fx"},
      {"\"<>[]\\^`{|}", "%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escape_path_segment(text), escaped) << text;
  EXPECT_EQ(escape_path_segment(std::string_view("a\0b", 3)), "a%00b");
}

TEST(Url, SchemeBySyntax) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://example.org/x", "https"},
      {"MailTo:studio@example.org", "mailto"},
      {"javascript:alert(1)", "javascript"},
      {"x-scheme+1.a-b:open", "x-scheme+1.a-b"},
      {"/check/P1", std::nullopt},
      {"", std::nullopt},
      {":x", std::nullopt},
      {"1http://example.org/", std::nullopt},
      {"ht tp://example.org/", std::nullopt},
  };
  for (const auto& [text, scheme] : cases) EXPECT_EQ(url_scheme(text), scheme) << text;
}

}  // namespace
}  // namespace pelnara::base
