// The router API through a real loopback server in this process: dispatch
// order, the 40 shared work places, jobs started after the reply, and what a
// connection may take (head deadline, body limit, waiting connections).
#include "http/application.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "http/peer_owner.hpp"
#include "pelnara/testing/engine_process.hpp"
#include "pelnara/testing/eventually.hpp"

using namespace pelnara::engine;
using namespace pelnara::engine::http;
using namespace std::chrono_literals;
namespace t = pelnara::testing;
using pelnara::testing::eventually;

namespace {

// Holds callers inside pass() until release(), so a test can keep server work busy for as long as
// it needs. Nothing closes the gate again: callers after release() go straight through. The
// counters are atomics because tests read them without taking the mutex.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};

  void pass() {
    int now = ++running;
    // Raises peak to now unless it is already as high. A failed exchange reloads p with the
    // current peak, so the loop tests again: with now = 3 and p = 2, if another thread stores 4
    // first, p becomes 4, 3 > 4 is false and the higher peak stays.
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    std::unique_lock lock(mutex);
    // The predicate lets a caller that arrives after release() pass without a notification, and
    // sends a spurious wakeup back to waiting.
    cv.wait(lock, [&] { return open; });
    --running;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// A loopback connection driven byte by byte.
class RawConnection {
 public:
  // A failed connect is recorded with EXPECT because ASSERT returns from the function, which a
  // constructor does not allow. The object then still exists, and its later sends fail.
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~RawConnection() { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor a second time, possibly
  // after the number has been given to another socket.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // MSG_NOSIGNAL turns a write to a connection the server has closed into a false result instead
  // of a SIGPIPE that would end the test process. A partial send also gives false.
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Waits up to `timeout` for bytes; false once the server has closed.
  bool receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // A poll that times out returns true without reading: silence means the connection is still
    // open. An end of stream or a reset makes the socket readable, so recv below gives 0 or -1 and
    // the result is false.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 0) return true;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // Receives until the server closes or `timeout`.
  void receive_all(std::chrono::milliseconds timeout) {
    // Waiting in slices of 10 ms lets the time limit be tested between reads, so a silent server
    // overruns it by about one slice at most.
    for (auto until = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < until && receive(10ms);) {
    }
  }
  // The reply's status; 0 without a status line.
  int status() const { return received_.starts_with("HTTP/1.1 ") ? std::stoi(received_.substr(9, 3)) : 0; }
  const std::string& received() const { return received_; }

 private:
  int fd_;
  std::string received_;
};

// The test router's domain fault, answered by the router's one mapping.
struct DomainFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs an Application with a small test router on a loopback port, served from its own thread, and
// calls it from the test thread. Routes differ in where they run and how their body is read; the
// gate and the two counters show from outside what ran and when.
class ApplicationTest : public ::testing::Test {
 protected:
  explicit ApplicationTest(ConnectionLimits limits = {}) : app_(limits) {}

  // The routes capture this and use the gate and the counters from server threads. They are
  // declared before app_ because members are destroyed in reverse order, so they outlive the
  // application that holds those routes.
  Gate gate_;
  std::atomic<int> checks_run_{0};
  std::atomic<int> jobs_done_{0};
  Application app_;
  std::uint16_t port_ = 0;
  std::thread serving_;

  void SetUp() override {
    Router router("test");
    // The count goes up before the headers are looked at, so a request that is refused or faulted
    // here still counts as checked. Returning a reply ends the request with it, a DomainFault goes
    // to the router's mapping, and nullopt lets the request go on.
    router.add_check({"count", Runs::Inline, [this](Request& r) -> std::optional<Reply> {
                        ++checks_run_;
                        if (r.header("X-Refuse")) return Reply::json(Json{{"detail", "refused"}}, 403);
                        if (auto fault = r.header("X-Fault")) throw DomainFault(*fault);
                        return std::nullopt;
                      }});
    // Registered without options, unlike the inline routes: its handler takes one of the shared
    // places and keeps it while it waits in the gate.
    router.post("/slow", [this](Request&) {
      gate_.pass();
      return Reply::json(Json{{"status", "done"}});
    });
    router.get("/ping", [](Request&) { return Reply::json(Json{{"status", "idle"}}); }, {.runs = Runs::Inline});
    // The jobs are registered before the handler may throw. That order lets one request ask for
    // jobs and then fail, which is how a test sees that such jobs are dropped.
    router.post("/jobs",
                [this](Request& r) {
                  int count = r.body().value("count", 1);
                  for (int i = 0; i < count; ++i) {
                    r.start_after_reply([this] {
                      gate_.pass();
                      ++jobs_done_;
                    });
                  }
                  if (r.body().value("fail", false)) throw std::runtime_error("broken");
                  return Reply::json(Json{{"status", "started"}});
                },
                {.runs = Runs::Inline, .body = Body::JsonObject});
    router.post("/model", [](Request& r) { return Reply::json(r.body()); },
                {.runs = Runs::Inline,
                 .body = Body::Model,
                 .model = {{"project_id", ModelField::Kind::String}, {"count", ModelField::Kind::Integer}}});
    // DomainFault derives from std::runtime_error, but the mapping is for the derived type: the
    // plain runtime_error thrown by /jobs is not answered here.
    router.on_fault<DomainFault>([](const DomainFault& f) { return Reply::json(Json{{"mapped", f.what()}}); });
    router.post("/domain-fault", [](Request& r) -> Reply { throw DomainFault(r.header("X-Text").value_or("")); });
    router.post("/reply-error", [](Request&) -> Reply {
      throw ReplyError(Reply::json(Json{{"status", "false"}, {"msg", "custom"}}));
    });
    app_.include(std::move(router));
    auto port = app_.bind_loopback();
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    // Only serving moves to the thread. The port was bound and stored in port_ before it, so a
    // test body can connect as soon as SetUp returns.
    serving_ = std::thread([this] { app_.serve(); });
  }

  void TearDown() override {
    // The gate opens first, so that no handler or job is left blocked in pass() while the server
    // stops. The join then waits for serve() to return.
    gate_.release();
    app_.stop();
    serving_.join();
  }

  t::HttpReply call(const std::string& method, const std::string& path, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    return t::request(port_, method, path, headers, body);
  }
};

// With 45 calls for 40 places, five have to wait while /ping, an inline route, still answers.
// pass() lowers running before its handler returns and gives up its place, so the handover to the
// waiting five cannot push peak above 40.
TEST_F(ApplicationTest, SynchronousWorkWaitsForOneOfFortyPlacesWhileInlineRoutesAnswer) {
  std::vector<std::future<t::HttpReply>> slow;
  // std::launch::async is needed because a deferred call would not start before get(), and the
  // gate would never see 40 callers.
  for (int i = 0; i < 45; ++i) slow.push_back(std::async(std::launch::async, [this] { return call("POST", "/slow"); }));
  ASSERT_TRUE(eventually([&] { return gate_.running == 40; }));
  // Gives a 41st handler time to show itself; without the pause the next line could pass just
  // because it looked too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate_.running, 40);
  EXPECT_EQ(call("GET", "/ping").body, R"({"status":"idle"})");
  gate_.release();
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(gate_.peak, 40);
}

// The reply comes back while the gate is still closed, so it cannot have waited for the jobs. The
// 40 jobs then fill the places, and a /slow call stays unanswered until the gate opens, which
// shows that jobs and handlers draw on the same 40.
TEST_F(ApplicationTest, JobsStartAfterTheReplyAndShareThePlaces) {
  auto reply = call("POST", "/jobs", R"({"count":40})");
  EXPECT_EQ(reply.body, R"({"status":"started"})");
  ASSERT_TRUE(eventually([&] { return gate_.running == 40; }));
  auto blocked = std::async(std::launch::async, [this] { return call("POST", "/slow"); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  gate_.release();
  EXPECT_EQ(blocked.get().status, 200);
  ASSERT_TRUE(eventually([&] { return jobs_done_ == 40; }));
}

TEST_F(ApplicationTest, AFailedHandlerStartsNoJobAndAnswersPlain500) {
  // With the gate open from the start, a job started by mistake would finish and be counted rather
  // than hang unseen.
  gate_.release();
  auto reply = call("POST", "/jobs", R"({"count":3,"fail":true})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Internal Server Error");
  EXPECT_EQ(call("POST", "/jobs", R"({"count":1})").status, 200);
  ASSERT_TRUE(eventually([&] { return jobs_done_ == 1; }));
  // Leaves time for stray jobs from the failed request. If its three had been kept, the count
  // would reach 4 instead of staying at 1.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(jobs_done_, 1);
}

// The checks column shows how far each request got. Unknown paths, wrong methods, redirects and
// malformed JSON end before the check (0). Valid JSON of the wrong shape reaches it (1): "[1]"
// gives 403 when the check refuses and 422 when it does not, so the refusal comes before the shape
// test.
TEST_F(ApplicationTest, DispatchOrderOfFrameworkReplies) {
  struct Case {
    std::string method, path, body;
    bool refuse;
    int status;
    std::string reply;
    int checks;  // how many times the check ran for this request
  } cases[] = {
      {"POST", "/nowhere", "", false, 404, R"({"detail":"Not Found"})", 0},
      {"GET", "/", "", false, 404, R"({"detail":"Not Found"})", 0},
      {"GET", "/jobs", "", false, 405, R"({"detail":"Method Not Allowed"})", 0},
      {"POST", "/jobs/", "{}", false, 307, "", 0},
      {"POST", "/jobs", "{not json", false, 422, "", 0},
      {"POST", "/jobs", "[1]", true, 403, R"({"detail":"refused"})", 1},
      {"POST", "/jobs", "[1]", false, 422, "", 1},
      {"POST", "/jobs", "", false, 422, "", 1},
      {"POST", "/model", R"({"project_id":7,"count":1})", false, 422, "", 1},
      {"POST", "/model", R"({"count":1})", false, 422, "", 1},
      {"POST", "/model", R"({"count":2,"project_id":"p"})", false, 200, R"({"count":2,"project_id":"p"})", 1},
      {"POST", "/reply-error", "", false, 200, R"({"status":"false","msg":"custom"})", 1},
      {"GET", "/openapi.json", "", false, 200, "", 0},
  };
  for (const auto& c : cases) {
    // The counter runs on over all cases of this one server, so each case compares the difference.
    int before = checks_run_;
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.refuse) headers.emplace_back("X-Refuse", "1");
    auto reply = call(c.method, c.path, c.body, headers);
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    EXPECT_EQ(reply.status, c.status);
    // An empty expected reply means that the body is not compared, as for the 422 answers, where
    // the table fixes the status and the test below looks only for a list in "detail".
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply);
    }
    if (c.status == 422) {
      EXPECT_TRUE(Json::parse(reply.body)["detail"].is_array());
    }
    if (c.status == 307) {
      EXPECT_EQ(reply.location, "/jobs");
    }
    EXPECT_EQ(checks_run_ - before, c.checks);
  }
}

TEST_F(ApplicationTest, TheRouterAnswersItsDomainFaultFromChecksAndHandlersAndNothingElse) {
  // /slow should never reach its handler here, since the check throws first. If it did, the open
  // gate would give a wrong reply instead of a hang.
  gate_.release();
  struct Case {
    std::string label, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string reply;
  } cases[] = {
      {"from a handler", "/domain-fault", {{"X-Text", "handler"}}, 200, R"({"mapped":"handler"})"},
      {"from a check", "/slow", {{"X-Fault", "check"}}, 200, R"({"mapped":"check"})"},
      {"another fault", "/jobs", {}, 500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // /jobs needs a JSON object to get as far as its handler; count 0 makes it throw without
    // having registered a job.
    auto reply = call("POST", c.path, c.path == "/jobs" ? R"({"count":0,"fail":true})" : "", c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
}

TEST(Router, RefusesAPathThatIsNotOneSegmentAtTheRoot) {
  auto handler = [](Request&) { return Reply::json(nullptr); };
  for (const char* path : {"", "/", "name", "/two/parts", "/trailing/"}) {
    SCOPED_TRACE(path);
    Router router("test");
    EXPECT_THROW(router.post(path, handler), std::invalid_argument);
    // A refused path must leave no half-added route behind, so a fresh router is used for each
    // path and must still be empty after the throw.
    EXPECT_TRUE(router.routes().empty());
  }
  Router router("test");
  router.get("/DefaultFill", handler);
  ASSERT_EQ(router.routes().size(), 1u);
  EXPECT_EQ(router.routes()[0].name, "DefaultFill");
  EXPECT_EQ(router.routes()[0].method, "GET");
}

}  // namespace

namespace {

// A JSON object body of exactly `size` bytes for /jobs.
std::string jobs_body(std::size_t size) {
  const std::string open = R"({"count":0,"pad":")", close = R"("})";
  // The fixed parts take 18 and 2 bytes, so size must be at least 20, or the unsigned subtraction
  // wraps. A size of 64 gives 44 bytes of padding.
  return open + std::string(size - open.size() - close.size(), 'x') + close;
}

// Encodes body for chunked transfer: each piece after its length in hexadecimal, then the zero
// chunk that ends the body. 64 bytes in chunks of 10 become six pieces headed "a" and one headed
// "4". chunk must not be 0, or the loop would not advance.
std::string chunked(const std::string& body, std::size_t chunk) {
  std::string wire;
  char size_line[32];
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    std::string piece = body.substr(at, chunk);
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    wire += size_line + piece + "\r\n";
  }
  return wire + "0\r\n\r\n";
}

TEST_F(ApplicationTest, AnnouncedBodyOverTheLimitIsRefusedBeforeItIsRead) {
  const std::string head = "POST /jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  // 18446744073709551616 is one more than a 64-bit unsigned number can hold, so a length that
  // wrapped to 0 would slip under the limit. The last entry carries a second header line inside
  // the string, to cover a client that asks before sending its body.
  for (std::string length : {"200000000", "16777217", "18446744073709551616", "16777217\r\nExpect: 100-continue"}) {
    SCOPED_TRACE(length);
    const auto start = std::chrono::steady_clock::now();
    // Only the head and a first byte are sent: the reply cannot wait for the rest.
    auto reply = t::raw_exchange(port_, head + "Content-Length: " + length + "\r\n\r\n{", false, 3s);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, R"({"detail":"Payload Too Large"})");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_EQ(checks_run_, 0);
}

// A body of exactly the limit goes through the usual order of JSON, check and handler; one byte
// more is refused before the check runs. Chunked requests announce no total length, so for them
// the limit has to be found while the body is read.
TEST_F(ApplicationTest, BodiesUpToTheLimitKeepTheirOrderOfChecksAndLargerOnesAre413) {
  gate_.release();
  const std::string chunked_head =
      "POST /jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/json\r\n\r\n";
  struct Case {
    std::string label;
    std::function<t::HttpReply()> send;
    int status;
    int checks;
  } cases[] = {
      {"at the limit", [&] { return call("POST", "/jobs", jobs_body(kMaxBodyBytes)); }, 200, 1},
      {"at the limit, refused by the check",
       [&] { return call("POST", "/jobs", jobs_body(kMaxBodyBytes), {{"X-Refuse", "1"}}); }, 403, 1},
      {"at the limit, not JSON", [&] { return call("POST", "/jobs", std::string(kMaxBodyBytes, 'x')); }, 422, 0},
      // Sent whole, as the desktop does: the client still reads the refusal.
      {"one byte over", [&] { return call("POST", "/jobs", jobs_body(kMaxBodyBytes + 1)); }, 413, 0},
      {"chunked, small", [&] { return t::raw_exchange(port_, chunked_head + chunked(jobs_body(64), 10), false, 10s); },
       200, 1},
      {"chunked, over the limit",
       [&] {
         return t::raw_exchange(port_, chunked_head + chunked(jobs_body(kMaxBodyBytes + 1), 1 << 20), false, 10s);
       },
       413, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int before = checks_run_;
    auto reply = c.send();
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    if (c.status == 413) {
      EXPECT_EQ(reply.body, R"({"detail":"Payload Too Large"})");
    }
    EXPECT_EQ(checks_run_ - before, c.checks);
  }
}

// A server with a short head deadline, two connection threads and one
// waiting place.
class ConnectionLimitsTest : public ApplicationTest {
 protected:
  // Static, so that it can be passed to the base class constructor before this object's own
  // members exist; the tests derive their time bounds from it.
  static constexpr auto kDeadline = 600ms;
  ConnectionLimitsTest() : ApplicationTest(ConnectionLimits{kDeadline, 2, 1}) {}
};

// "Connection: close" makes the server close after its reply, which is the end that the reading
// loops below wait for.
const std::string kPingHead = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// The head is 58 bytes long. At 50 ms a byte it would take about 2.9 s, far past the 600 ms
// deadline, and at 2 ms a byte about 0.12 s. The slow case shows that arriving bytes do not extend
// the deadline.
TEST_F(ConnectionLimitsTest, RequestHeadMustBeWholeByTheDeadline) {
  struct Case {
    std::string label;
    std::string head;
    std::chrono::milliseconds per_byte;
    bool served;
  } cases[] = {
      {"nothing sent", "", 50ms, false},
      {"one byte every 50 ms", kPingHead, 50ms, false},
      {"in pieces within the deadline", kPingHead, 2ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawConnection connection(port_);
    const auto start = std::chrono::steady_clock::now();
    bool open = true;
    for (std::size_t i = 0; open && std::chrono::steady_clock::now() - start < 3s; ++i) {
      if (i < c.head.size()) open = connection.send(c.head.substr(i, 1));
      // The wait for a reply also sets the pace between bytes. Once the head is sent, the loop
      // only listens, until the server closes or 3 s have passed.
      open = open && connection.receive(c.per_byte);
    }
    const auto closed_after = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(open) << "still open after 3 s";
    EXPECT_EQ(connection.status() == 200, c.served) << connection.received();
    if (!c.served) {
      // The clock starts after connect has returned, so the server may have begun counting
      // slightly earlier; the 50 ms allow for that.
      EXPECT_GE(closed_after, kDeadline - 50ms);
      EXPECT_LT(closed_after, kDeadline + 700ms);
    }
  }
  EXPECT_EQ(call("GET", "/ping").status, 200);
}

TEST_F(ConnectionLimitsTest, ConnectionsBeyondTheThreadsAndTheWaitingPlaceGet503) {
  auto held_call = [this] { return call("POST", "/slow"); };
  auto first = std::async(std::launch::async, held_call);
  auto second = std::async(std::launch::async, held_call);
  // Both threads must be held inside the handler before the next connection opens, or that one
  // could get a thread instead of the waiting place.
  ASSERT_TRUE(eventually([&] { return gate_.running == 2; }));

  RawConnection waiting(port_);  // takes the one waiting place
  ASSERT_TRUE(waiting.send(kPingHead));
  auto refused = t::raw_exchange(port_, kPingHead, false, 2s);
  // The desktop's HTTP client reads the refusal too.
  auto refused_by_client = std::async(std::launch::async, [this] { return call("GET", "/ping"); });
  // Measured while the gate is still closed and both threads are held, so an answer within 2 s did
  // not come from a thread becoming free.
  const bool client_answered_at_once = refused_by_client.wait_for(2s) == std::future_status::ready;
  std::this_thread::sleep_for(kDeadline + 100ms);  // the waiting connection's deadline passes
  gate_.release();

  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"detail":"Service Unavailable"})");
  EXPECT_TRUE(client_answered_at_once);
  EXPECT_EQ(refused_by_client.get().status, 503);
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  // The waiting connection is served once a thread is free, though its
  // deadline passed while it waited: its head had arrived in time.
  waiting.receive_all(5s);
  EXPECT_EQ(waiting.status(), 200) << waiting.received();
  EXPECT_EQ(call("GET", "/ping").status, 200);
}

// What a child process got for one request on a connection of its own, made
// as `uid` (as this process's user when none). The child does only system
// calls: this process has threads.
struct ChildExchange {
  bool switched_user = false;
  bool connected = false;
  std::string received;
};

ChildExchange exchange_in_child(std::optional<uid_t> uid, std::uint16_t port, std::string_view request) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) break;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      (void)!::write(out[1], buffer, static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(out[1]);
  ChildExchange result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) result.received.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.switched_user = code != 2;
  result.connected = code == 0;
  return result;
}

// Any account of the machine can sign requests, so the server closes a
// connection of another user at once, before reading anything of it.
TEST_F(ApplicationTest, ConnectionsOfAnotherUserAreClosedUnreadAndTheOwnUsersAreServed) {
  constexpr uid_t kSpareUser = 65534;
  auto own = exchange_in_child(std::nullopt, port_, kPingHead);
  ASSERT_TRUE(own.connected);
  EXPECT_TRUE(own.received.starts_with("HTTP/1.1 200 ")) << own.received;
  EXPECT_EQ(checks_run_, 1);

  if (PeerOwners diagnostics; !diagnostics.available())
    GTEST_SKIP() << "no socket diagnostics here: " << diagnostics.unavailable_reason();
  auto other = exchange_in_child(kSpareUser, port_, kPingHead);
  if (!other.switched_user) GTEST_SKIP() << "this test process cannot switch to user " << kSpareUser;
  ASSERT_TRUE(other.connected);
  EXPECT_EQ(other.received, "");
  EXPECT_EQ(checks_run_, 1) << "nothing of the other user's request reached the routers";
  EXPECT_EQ(call("GET", "/ping").status, 200);
}

}  // namespace
