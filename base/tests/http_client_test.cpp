/*
 * Runs the HTTP client's exchange against a real server on the loopback interface and checks both
 * sides of the call. Each Peer serves a few fixed paths on its own thread and records the requests
 * most of them receive; the tests compare those records with the Response the client returned.
 * Because handlers run on server threads, the record is shared under a mutex and handed out as a
 * copy. Failures are provoked with a slow path, a port expected to be closed, unsupported schemes
 * and a sink that stops or throws.
 */
#include "pelnara/base/http_client.hpp"

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

namespace pelnara::base::http {
namespace {

using namespace std::chrono_literals;

// A loopback peer that answers by path and keeps what it was sent.
class Peer {
 public:
  // Registers the handlers first, then binds, listens on a second thread and waits until the
  // server runs, so a test can connect as soon as the constructor returns. The handlers may call
  // url() because port_ is set before any request can arrive.
  Peer() {
    server_.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      keep(req);
      res.set_content("hello there", "text/plain");
    });
    server_.Get("/moved", [this](const httplib::Request& req, httplib::Response& res) {
      keep(req);
      res.set_redirect(url("/hello"));
    });
    server_.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
      keep(req);
      // Much longer than the 200 ms limit of the timeout test, so the client gives up well before
      // an answer exists.
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    // Answers with the method, a space and the body, so a test can see from the response what
    // arrived. One handler serves three methods.
    const auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      keep(req);
      res.set_content(req.method + " " + req.body, "text/plain");
    };
    server_.Get("/echo", echo);
    server_.Post("/echo", echo);
    server_.Put("/echo", echo);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Stopping the server lets the listening thread return. It must be joined before the members go,
  // since destroying a joinable std::thread terminates the program.
  ~Peer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy made under the lock, so callers can inspect it while the server goes on
  // recording.
  std::vector<httplib::Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void keep(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
  }
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<httplib::Request> requests_;
};

TEST(HttpClient, SendsTheMethodBodyAndHeadersAsGiven) {
  Peer peer;
  struct Case {
    const char* method;
    std::optional<std::string_view> body;
    const char* answer;
    const char* length;  // the Content-Length sent
  };
  // The answer column is compared as a prefix. The PUT row needs an explicit length of 3 to carry
  // its NUL, and its expected answer stops before that byte; the full body is checked against the
  // peer's record.
  const Case cases[] = {
      {"GET", std::nullopt, "GET ", ""},
      {"GET", "{\"a\":1}", "GET ", "7"},  // the peer does not read a GET's body
      {"POST", std::nullopt, "POST ", "0"},
      {"POST", "x=1", "POST x=1", "3"},
      {"PUT", std::string_view("\xFF\0\x01", 3), "PUT \xFF", "3"},
  };
  for (const auto& c : cases) {
    Request request;
    request.url = peer.url("/echo");
    request.method = c.method;
    request.body = c.body;
    // The last two lines have nothing after the colon, which must keep those headers from being
    // sent at all.
    request.headers = {"X-First: 1", "X-Second: two words", "Expect:", "Accept:"};
    const Response response = exchange(request);
    ASSERT_EQ(response.failure, Failure::none) << c.method << ": " << response.detail;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.substr(0, std::string_view(c.answer).size()), c.answer) << c.method;
    // The handler records the request before it fills in the answer, so the record is there by the
    // time exchange returns.
    const auto sent = peer.requests().back();
    EXPECT_EQ(sent.get_header_value("Content-Length"), c.length) << c.method;
    if (std::string_view(c.method) != "GET") EXPECT_EQ(sent.body, c.body.value_or("")) << c.method;
    EXPECT_EQ(sent.get_header_value("X-First"), "1");
    EXPECT_EQ(sent.get_header_value("X-Second"), "two words");
    EXPECT_FALSE(sent.has_header("Expect")) << c.method;
    EXPECT_FALSE(sent.has_header("Accept")) << c.method;
  }
}

TEST(HttpClient, EveryCallHasItsOwnConnection) {
  Peer peer;
  Request request;
  request.url = peer.url("/hello");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(exchange(request).failure, Failure::none);
  // Each new connection comes from a port of its own while a reused one keeps its port, so three
  // calls must leave three different ports.
  std::set<int> ports;
  for (const auto& sent : peer.requests()) ports.insert(sent.remote_port);
  EXPECT_EQ(ports.size(), 3u);
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAskedAndOnlyToHttps) {
  Peer peer;
  Request request;
  request.url = peer.url("/moved");
  Response response = exchange(request);
  EXPECT_EQ(response.failure, Failure::none);
  // Without max_redirects the 302 itself is the answer, and the single recorded request shows that
  // /hello was not visited.
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(peer.requests().size(), 1u);

  // The target is plain http: a client that follows redirects still refuses it.
  request.max_redirects = 5;
  response = exchange(request);
  EXPECT_EQ(response.failure, Failure::other);
  // The second visit to /moved makes two; following the redirect would have added /hello as a
  // third.
  EXPECT_EQ(peer.requests().size(), 2u);
}

TEST(HttpClient, TheSinkSeesTheAnswerAndMayStopIt) {
  Peer peer;
  Request request;
  request.url = peer.url("/hello");
  std::string seen;
  long status = 0;
  std::optional<std::uint64_t> length;
  // Status and length are copied from inside the sink to show that the answer's head is already
  // known when a piece of the body arrives.
  request.on_body = [&](const Response& answer, std::string_view piece) {
    status = answer.status;
    length = answer.content_length;
    seen.append(piece);
    return true;
  };
  Response response = exchange(request);
  EXPECT_EQ(response.failure, Failure::none);
  EXPECT_EQ(seen, "hello there");
  // A body given to the sink is not collected in the response as well.
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(length, 11u);

  request.url = peer.url("/missing");
  // Returning false ends the transfer as stopped, yet the status stays available to the caller.
  request.on_body = [&](const Response& answer, std::string_view) { return answer.status != 404; };
  response = exchange(request);
  EXPECT_EQ(response.failure, Failure::stopped);
  EXPECT_EQ(response.status, 404);

  // An exception in the sink must come out as the same failure and must not escape from exchange.
  request.on_body = [](const Response&, std::string_view) -> bool { throw std::runtime_error("full disk"); };
  EXPECT_EQ(exchange(request).failure, Failure::stopped);
}

TEST(HttpClient, NamesWhatFailed) {
  Peer peer;
  Request request;
  request.url = peer.url("/slow");
  request.timeout = 200ms;
  Response response = exchange(request);
  EXPECT_EQ(response.failure, Failure::timeout);
  EXPECT_FALSE(response.detail.empty());
  EXPECT_FALSE(response.code_text.empty());

  // Resets the sink-free request to its defaults, above all the 200 ms timeout, so the next
  // failure cannot be taken for a slow answer.
  request = {};
  request.url = "http://127.0.0.1:1/";
  response = exchange(request);
  EXPECT_EQ(response.failure, Failure::connect);
  EXPECT_EQ(response.status, 0);

  // Only http and https are spoken, whatever the URL names.
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1:1/x", "gopher://127.0.0.1:1/"}) {
    request.url = url;
    response = exchange(request);
    EXPECT_EQ(response.failure, Failure::other) << url;
    // An empty body shows that nothing was read from the named file.
    EXPECT_TRUE(response.body.empty()) << url;
  }
}

}  // namespace
}  // namespace pelnara::base::http
