/*
 * Sends cloud_request calls to a scripted fake server and checks both ends: the reply or error
 * text the caller gets, and the request as the fake logged it. The CloudTest fixture supplies the
 * session with its public key and access token, and the fake; a test scripts the fake's next
 * answer for a path, makes the call and then reads the log. Tests of hosts and transport point
 * PELNARA_CLOUD_URL elsewhere for their scope. The last part covers two functions that need no
 * server: the check of host addresses and the reading of a user id from a token.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "pelnara/base/base64.hpp"
#include "pelnara/base/text.hpp"
#include "pelnara/testing/cloud_test.hpp"
#include "pelnara/testing/eventually.hpp"
#include "pelnara/testing/scoped_env.hpp"
#include "pelnara/testing/temp_folder.hpp"
#include "pelnara_server/cloud_client.hpp"
#include "pelnara_server/cloud_host.hpp"

// POSIX leaves this declaration to the program. posix_spawnp below hands it on, so that the child
// gets the test's environment.
extern char** environ;

using namespace pelnara;
using namespace pelnara::cloud;
using namespace pelnara::testing;
using nlohmann::json;

namespace {

// The nonce the client sent must be "req_" and the ts it sent.
void expect_nonce_and_ts(const json& request) {
  // A failed ASSERT returns from this helper alone, and the calling test runs on. It guards the
  // next line, where a ts of 1700000000 would require the nonce "req_1700000000".
  ASSERT_TRUE(request.at("ts").is_number_unsigned());
  EXPECT_EQ(request.at("nonce"), "req_" + std::to_string(request.at("ts").get<std::uint64_t>()));
}

// Makes a new key pair of the given size and returns its public half as PEM text.
std::string rsa_public_pem(int bits) {
  // The key size travels through a variable argument list, where OpenSSL reads a size_t. An int
  // passed as it is would have the wrong width.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data still belongs to the BIO, so it is copied before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket does not listen and is closed at once, so a connection to the port is refused until some
// program listens there.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

using CloudClient = CloudTest;

TEST_F(CloudClient, KeyFetchIsPlainAndItsReplyUnchecked) {
  session.set_public_key(std::nullopt);  // the key fetch needs none
  // Neither the status 401 nor the missing signature may matter for this path; on a protected call
  // either one would be an error. The script holds one answer, which the first call uses up.
  fake->script("get-my-key", json::array({{{"status", 401}, {"raw", {{"key", "K"}, {"extra", {1, 2}}}}}}));

  // The body brings a nonce of its own to show that it is replaced. It also asks for the body
  // transport, which the key fetch does not follow: the request goes out in the header, and
  // _use_body stays in it as an ordinary member.
  auto reply = cloud_request(session, json{{"_use_body", true}, {"nonce", "old"}, {"b", 1}}, "get-my-key?uid=7", "GET");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (json{{"key", "K"}, {"extra", {1, 2}}}));

  auto entry = fake->log().at(0);
  EXPECT_EQ(entry.at("path"), "get-my-key");
  EXPECT_EQ(entry.at("query"), "?uid=7");
  EXPECT_EQ(entry.at("method"), "GET");
  EXPECT_EQ(entry.at("signature"), "PLAIN");
  EXPECT_EQ(entry.at("transport"), "header");
  EXPECT_EQ(entry.at("authorization"), "Bearer " + access);
  EXPECT_EQ(protection_headers(entry),
            (std::vector<std::string>{"x-app-signature", "x-encrypted-payload", "authorization"}));
  const json sent = entry.at("request");
  expect_nonce_and_ts(sent);
  EXPECT_EQ(sent.at("_use_body"), true);
  EXPECT_EQ(sent.at("b"), 1);
  // The text sent is compact JSON with its members in sorted order, the form the request takes
  // again when it is parsed and written out.
  EXPECT_EQ(entry.at("plainText"), base::to_compact_json(sent));

  // Unscripted, the fake answers its public key.
  auto key = cloud_request(session, std::nullopt, "get-my-key?uid=7", "GET");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->at("key"), fake->public_key());
}

TEST_F(CloudClient, ProtectedCallsInHeaderAndBodyTransport) {
  struct Case {
    const char* name;
    std::optional<json> body;
    const char* method;
    const char* transport;
    // The method that reaches the server. In these header cases only the exact text "POST" is sent
    // as POST; "post" and "PUT" go out as GET.
    const char* sent_method;
    json members;  // what the plain text holds beside nonce and ts
  };
  // The presence of _use_body selects the body transport, not its value: false does it too. Unlike
  // in the key fetch, the member is then taken out of what is sent, so the last case sends nothing
  // beside nonce and ts.
  const std::vector<Case> cases = {
      {"no body, POST", std::nullopt, "POST", "header", "POST", json::object()},
      {"null body, lower-case post", json(nullptr), "post", "header", "GET", json::object()},
      {"nested members sorted, nonce and ts replaced",
       json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}, {"nonce", "mine"}, {"ts", "mine"}}, "PUT", "header", "GET",
       json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}},
      {"_use_body false selects the body", json{{"_use_body", false}, {"x", "\xC3\xA9"}}, "POST", "body", "POST",
       json{{"x", "\xC3\xA9"}}},
      {"_use_body with GET", json{{"_use_body", true}}, "GET", "body", "GET", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->reset();
    // The token is issued anew after the reset, for user 42, whom the reply must name.
    session.set_access(fake->issue(42).at("access").get<std::string>());
    auto reply = cloud_request(session, c.body, "verify-token", c.method);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (json{{"valid", true}, {"user_id", 42}}));

    auto entry = fake->log().at(0);
    EXPECT_EQ(entry.at("transport"), c.transport);
    EXPECT_EQ(entry.at("method"), c.sent_method);
    const bool body = std::string(c.transport) == "body";
    // Compared as a list, so the order of the headers counts as well. Only the middle one depends
    // on the transport.
    EXPECT_EQ(
        protection_headers(entry),
        (std::vector<std::string>{"x-app-signature", body ? "content-type" : "x-encrypted-payload", "authorization"}));
    if (body) {
      EXPECT_EQ(entry.at("contentType"), "application/json");
    } else {
      EXPECT_EQ(entry.at("bodyLength"), 0);
      EXPECT_FALSE(entry.contains("contentType"));
    }
    // 64 lower-case hexadecimal digits stand for 32 bytes.
    const auto signature = entry.at("signature").get<std::string>();
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos);

    json sent = entry.at("request");
    expect_nonce_and_ts(sent);
    EXPECT_EQ(entry.at("plainText"), base::to_compact_json(sent)) << "members sorted, compact";
    // These two change with each call and have been checked above. What is left must be exactly
    // the caller's members, without the "mine" values.
    sent.erase("nonce");
    sent.erase("ts");
    EXPECT_EQ(sent, c.members);
  }
}

TEST_F(CloudClient, ReplyChecksFailWithTheirTexts) {
  struct Case {
    json behaviour;
    std::string text;   // the exact error, or
    std::string start;  // its beginning
  };
  const std::string mismatch = "Security Violation: Signature Mismatch";
  const std::string replay = "Security Violation: Replay Detected (Nonce Mismatch)";
  // A plain text that is no object has no nonce and so counts as a replay. A reply without a
  // payload string, be it missing, the number 1 or an array, is quoted whole after "Server Error:
  // ", compact and with sorted members: signature and detail come back as detail and signature.
  // The HTML page with status 502 is reported as a body that cannot be decoded, not by its status.
  const std::vector<Case> cases = {
      {{{"fault", "upper-signature"}}, mismatch, ""},
      {{{"fault", "bad-signature"}}, mismatch, ""},
      {{{"fault", "wrong-nonce"}}, replay, ""},
      {{{"fault", "missing-nonce"}}, replay, ""},
      {{{"fault", "not-object"}}, replay, ""},
      {{{"fault", "short-payload"}}, "Invalid Data", ""},
      {{{"fault", "wrong-key"}}, "aead::Error", ""},
      {{{"raw", {{"signature", "abc"}, {"detail", "no"}}}}, R"(Server Error: {"detail":"no","signature":"abc"})", ""},
      {{{"raw", {{"payload", 1}, {"signature", "abc"}}}}, R"(Server Error: {"payload":1,"signature":"abc"})", ""},
      {{{"raw", {1, 2}}}, "Server Error: [1,2]", ""},
      {{{"fault", "invalid-json"}}, "", "error decoding the reply's plain text: "},
      {{{"rawText", "<html>Bad Gateway</html>"}, {"status", 502}}, "", "error decoding response body: "},
      {{{"rawText", ""}}, "", "error decoding response body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour.dump());
    fake->reset();
    session.set_access(fake->issue(42).at("access").get<std::string>());
    fake->script("verify-token", json::array({c.behaviour}));
    auto reply = cloud_request(session, std::nullopt, "verify-token", "POST");
    ASSERT_FALSE(reply);
    if (!c.text.empty()) {
      EXPECT_EQ(reply.error(), c.text);
    }
    if (!c.start.empty()) {
      EXPECT_TRUE(reply.error().starts_with(c.start)) << reply.error();
    }
    // One log entry means one request: a reply that fails its checks is not asked for again.
    EXPECT_EQ(fake->log().size(), 1u) << "no retry";
  }

  // A reply without payload: the whole reply, compact, after the prefix.
  fake->script("verify-token", json::array({{{"fault", "missing-payload"}}}));
  auto reply = cloud_request(session, std::nullopt, "verify-token", "POST");
  ASSERT_FALSE(reply);
  // The fake fills in this reply itself, so the expected text is built from what it logged as
  // sent.
  auto sent = json::parse(fake->log().back().at("reply").get<std::string>());
  ASSERT_FALSE(sent.contains("payload"));
  EXPECT_EQ(reply.error(), "Server Error: " + base::to_compact_json(sent));

  // Payloads that do not open: a Base64 error and an invalid UTF-8 text,
  // each the facility's own description.
  for (const char* fault : {"bad-base64", "invalid-utf8"}) {
    fake->script("verify-token", json::array({{{"fault", fault}}}));
    auto failed = cloud_request(session, std::nullopt, "verify-token", "POST");
    ASSERT_FALSE(failed) << fault;
    // The wording belongs to the decoding facility and is not fixed here. It only has to exist and
    // to differ from the two security texts.
    EXPECT_FALSE(failed.error().empty());
    EXPECT_NE(failed.error(), mismatch);
    EXPECT_NE(failed.error(), replay);
  }
}

TEST_F(CloudClient, StatusDecidesOnlyFor401) {
  // A 401 carrying a valid protected body, and the fake's own 401 for a
  // token it does not know: both "LOGIN_REQUIRED".
  fake->script("verify-token", json::array({{{"status", 401}}}));
  // The reply body would pass its checks, but the status 401 comes first.
  EXPECT_EQ(cloud_request(session, std::nullopt, "verify-token", "POST").error(), "LOGIN_REQUIRED");
  // Revoking the token makes the fake refuse it by itself, without a script.
  fake->post("revoke", {{"access", access}});
  EXPECT_EQ(cloud_request(session, std::nullopt, "verify-token", "POST").error(), "LOGIN_REQUIRED");

  // A 500 whose body is a valid protected reply succeeds.
  fake->script("verify-token", json::array({{{"status", 500}, {"result", {{"ok", true}}}}}));
  auto reply = cloud_request(session, std::nullopt, "verify-token", "POST");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (json{{"ok", true}}));
  // Confirms that the fake really answered 500. With a 200 the success above would prove nothing.
  EXPECT_EQ(fake->log().back().at("status"), 500);
}

TEST_F(CloudClient, FailuresBeforeSendingSendNothing) {
  struct Case {
    const char* name;
    // Spoils one thing in a session that is otherwise in order. An empty function leaves the
    // session as it is, for the cases where body or path is at fault.
    std::function<void(MemorySession&)> setup;
    std::optional<json> body;
    std::string path;
    std::string text;
    std::string start;
  };
  // OAEP with SHA-256 takes 2 x 32 + 2 = 66 bytes of the block for itself, and a key of 512 bits
  // has a block of 64, so even an empty message does not fit. That key loads without error and
  // fails only on encryption, hence the other prefix.
  const std::vector<Case> cases = {
      {"no public key", [](MemorySession& s) { s.set_public_key(std::nullopt); }, std::nullopt, "verify-token",
       "Public Key not found. Please restart app.", ""},
      {"unreadable public key", [](MemorySession& s) { s.set_public_key("-----BEGIN PUBLIC KEY-----\nxx\n"); },
       std::nullopt, "verify-token", "", "RSA Key Load Error: "},
      {"key too short for OAEP-SHA-256", [](MemorySession& s) { s.set_public_key(rsa_public_pem(512)); }, std::nullopt,
       "verify-token", "", "RSA Encrypt Error: "},
      {"body not an object", nullptr, json::array({1}), "verify-token", "Request body must be a JSON object", ""},
      {"token that would inject a header", [](MemorySession& s) { s.set_access("abc\r\nX-Evil: 1"); }, std::nullopt,
       "verify-token", "Refused header Authorization: its value contains CR, LF or NUL", ""},
      {"path with a line break", nullptr, std::nullopt, "verify-token\r\nX-Evil: 1", "", "Refused cloud path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->reset();
    // Key and token are put back first, because the case before may have removed or spoiled them.
    session.set_public_key(fake->public_key());
    session.set_access(access);
    if (c.setup) c.setup(session);
    auto reply = cloud_request(session, c.body, c.path, "POST");
    ASSERT_FALSE(reply);
    if (!c.text.empty()) {
      EXPECT_EQ(reply.error(), c.text);
    }
    if (!c.start.empty()) {
      EXPECT_TRUE(reply.error().starts_with(c.start)) << reply.error();
    }
    // The error text alone would not tell whether a request had gone out before the failure; the
    // empty log does.
    EXPECT_TRUE(fake->log().empty());
  }
}

TEST_F(CloudClient, RefusedHostSendsNothing) {
  // The fixture already exists when the variable is set, so the refusal also shows that the
  // address is read at the call.
  ScopedEnv env("PELNARA_CLOUD_URL", "http://example.com");
  auto reply = cloud_request(session, std::nullopt, "get-my-key?uid=1", "GET");
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("plain http:// is only allowed for loopback"), std::string::npos) << reply.error();
}

TEST_F(CloudClient, TimeOutEndsTheCall) {
  // The answer comes after 3000 ms and the call may take 300. The bound of 2000 lies between the
  // two: it leaves room for a slow machine, yet a call that waited for the answer would exceed it.
  fake->script("verify-token", json::array({{{"delayMs", 3000}}}));
  const auto start = std::chrono::steady_clock::now();
  auto reply =
      cloud_request(session, std::nullopt, "verify-token", "POST", {.timeout = std::chrono::milliseconds(300)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("error sending request: operation timeout")) << reply.error();
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST_F(CloudClient, TransportErrorsCarryTheWordsReadersSortBy) {
  struct Case {
    std::string host;
    std::vector<std::string> words;
  };
  // The three hosts fail at different stages: the TCP connection is refused, the TLS handshake
  // meets a plain HTTP server, and the name does not resolve, since the top-level domain invalid
  // is reserved for that.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closed_port()), {"error sending request", "connect"}},
      // The fake speaks plain HTTP, so the TLS handshake fails.
      {"https://127.0.0.1:" + std::to_string(fake->port()), {"error sending request", "TLS", "connect"}},
      {"https://pelnara-no-such-host.invalid", {"error sending request", "dns"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ScopedEnv env("PELNARA_CLOUD_URL", c.host);
    auto reply = cloud_request(session, std::nullopt, "verify-token", "POST", {.timeout = std::chrono::seconds(5)});
    ASSERT_FALSE(reply);
    for (const auto& word : c.words) EXPECT_NE(reply.error().find(word), std::string::npos) << reply.error();
    // Error texts may end up in logs or on screen, so the bearer token must not appear in them.
    EXPECT_EQ(reply.error().find(access), std::string::npos) << "no token in error texts";
  }
}

namespace {
// Tells whether a server listens on the loopback port by connecting once and closing again without
// sending anything.
bool port_accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}
}  // namespace

// A TLS server whose certificate no trusted authority signed: refused.
TEST_F(CloudClient, UntrustedCertificateIsRefused) {
  TempFolder dir;
  const std::string cert = dir.str("cert.pem"), key = dir.str("key.pem");
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const int port = closed_port();
  std::string accept = std::to_string(port);
  std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-www",    "-cert",
                                   cert,      "-key",     key,      "-accept", "127.0.0.1:" + accept};
  // The pointers lead into the strings of args, which therefore must not change or go away before
  // the spawn. The list ends with a null pointer, as posix_spawnp expects.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The server needs a moment before it listens; without the wait the call could fail on a refused
  // connection instead of the certificate. This is an EXPECT because a return at this point would
  // leave the server running.
  EXPECT_TRUE(eventually([&] { return port_accepts(port); }, std::chrono::seconds(5))) << "openssl s_server";

  ScopedEnv env("PELNARA_CLOUD_URL", "https://127.0.0.1:" + accept);
  auto reply = cloud_request(session, std::nullopt, "get-my-key", "GET", {.timeout = std::chrono::seconds(5)});
  // The server is stopped and its process collected before the next ASSERT, which may leave the
  // test.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_FALSE(reply) << reply->dump();
  EXPECT_TRUE(reply.error().starts_with("error sending request: TLS error while trying to connect")) << reply.error();
  EXPECT_NE(reply.error().find("certificate"), std::string::npos) << reply.error();
}

TEST(CloudHost, OnlyLoopbackMayUsePlainHttp) {
  struct Case {
    const char* url;
    const char* accepted;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://cloud.example.com", "https://cloud.example.com"},
      {"https://cloud.example.com/", "https://cloud.example.com"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.200.3.4", "http://127.200.3.4"},
      {"http://localhost:9", "http://localhost:9"},
      {"HTTP://LocalHost:9", "HTTP://LocalHost:9"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://example.com", nullptr},
      {"http://128.0.0.1", nullptr},
      {"http://127.0.0.1.example.com", nullptr},
      {"http://127.0.0.1@example.com", nullptr},
      {"http://localhost.example.com", nullptr},
      {"http://[::2]:9", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"cloud.example.com", nullptr},
      {"https://", nullptr},
      {"https://cloud example.com", nullptr},
  };
  for (const auto& c : cases) {
    auto host = validate_cloud_host(c.url);
    if (c.accepted) {
      ASSERT_TRUE(host) << c.url << ": " << host.error();
      EXPECT_EQ(*host, c.accepted);
    } else {
      EXPECT_FALSE(host) << c.url;
    }
  }
}

namespace {
// Tokens use the URL-safe alphabet without padding, so the equals signs at the end go and two
// characters are exchanged: "fn5+" becomes "fn5-".
std::string base64url(std::string_view text) {
  std::string s = base::base64_encode(text);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (auto& ch : s) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  return s;
}
// Takes the claims part already encoded, so that a test can pass a wrongly encoded one. The last
// part is no real signature, and the user id is still expected from such tokens: reading it does
// not verify them.
std::string token_with(const std::string& claims_part) { return "eyJhbGciOiJIUzI1NiJ9." + claims_part + ".sig"; }
std::string token_of(const std::string& claims_json) { return token_with(base64url(claims_json)); }
}  // namespace

TEST(UserIdFromToken, ReadsANonNegativeIntegerClaim) {
  // "~~~" encodes to "fn5+" in the standard alphabet and "fn5-" URL-safe.
  const std::string with_tilde = R"({"p":"~~~","user_id":42})";
  std::string standard = base::base64_encode(with_tilde);
  // Without a plus sign both alphabets would give the same text, and the case would show nothing.
  // The six characters before the tildes fill two Base64 groups, so the tildes get a group of
  // their own.
  ASSERT_NE(standard.find('+'), std::string::npos);
  while (standard.back() == '=') standard.pop_back();
  // These 14 bytes leave two over after four groups of three, which makes one equals sign at the
  // end.
  const std::string padded = base::base64_encode(std::string(R"({"user_id":42})"));
  ASSERT_EQ(padded.back(), '=');

  struct Case {
    std::string token;
    const char* user_id;
  };
  // user_id is tried first, and sub when user_id is not a non-negative integer: -1 and 4.5 both
  // lead on to sub. Digits in a string and 42.0 do not count as integers. The largest value taken
  // is 2^64 - 1 = 18446744073709551615; one more no longer fits 64 bits. When neither claim
  // serves, or the claims part cannot be decoded to an object, the answer is "anonymous" and not
  // an error.
  const std::vector<Case> cases = {
      {"no-dot-at-all", "anonymous"},
      {"", "anonymous"},
      {token_of(R"({"user_id":42,"sub":7})"), "42"},
      {token_of(R"({"sub":7})"), "7"},
      {token_of(R"({"user_id":"42"})"), "anonymous"},
      {token_of(R"({"user_id":"42","sub":-7})"), "anonymous"},
      {token_of(R"({"user_id":"42","sub":"7"})"), "anonymous"},
      {token_of(R"({"user_id":-1,"sub":9})"), "9"},
      {token_of(R"({"user_id":4.5,"sub":9})"), "9"},
      {token_of(R"({"user_id":42.0})"), "anonymous"},
      {token_of(R"({"user_id":18446744073709551615})"), "18446744073709551615"},
      {token_of(R"({"user_id":18446744073709551616})"), "anonymous"},
      {token_of("[42]"), "anonymous"},
      {token_of("not json"), "anonymous"},
      {token_with(base64url(with_tilde)), "42"},
      {token_with(standard), "anonymous"},
      {token_with(padded), "anonymous"},
      {"header." + base64url(R"({"user_id":5})"), "5"},  // no signature part
      {"a..b", "anonymous"},
  };
  for (const auto& c : cases) EXPECT_EQ(user_id_from_token(c.token), c.user_id) << c.token;
}
