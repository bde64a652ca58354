// The router API through a real loopback server in this process: dispatch
// order, the 40 shared work places and jobs started after the reply.
#include "core/application.hpp"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "core/work_places.hpp"
#include "engine_process.hpp"

using namespace pelnara::engine;
using namespace std::chrono_literals;
namespace t = pelnara::engine::testing;

namespace {

// Holds handlers and jobs at a known point so that a test can count them. Once opened it stays
// open, and later passes go straight through.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};

  void pass() {
    int now = ++running;
    // Raises peak without losing a larger value stored by another thread. A failed exchange
    // reloads p, and the loop ends once p is at least now: with peak 3 and now 5, a rival that
    // stores 6 first makes the exchange fail, p becomes 6 and the 6 stays.
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
    // Counted down only once the gate is open, so until then running is the number of handlers and
    // jobs that have entered.
    --running;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// Tests the condition before the deadline, so one that already holds succeeds whatever the
// timeout. Running out of time gives false, which the caller has to assert on.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class ApplicationTest : public ::testing::Test {
 protected:
  // The gate and the counters stand before app_ because members are destroyed in reverse order,
  // and the handlers registered in app_ reach them through this.
  Gate gate_;
  std::atomic<int> checks_run_{0};
  std::atomic<int> jobs_done_{0};
  Application app_;
  std::uint16_t port_ = 0;
  std::thread serving_;

  void SetUp() override {
    Router router("test");
    // Runs inline, so a request for /ping gets past the check while all the places are held. A
    // returned reply ends the request there, and nullopt lets it go on to the handler.
    router.add_check({"count", Runs::Inline, [this](Request& r) -> std::optional<Reply> {
                        ++checks_run_;
                        if (r.header("X-Refuse")) return Reply::json(Json{{"detail", "refused"}}, 403);
                        return std::nullopt;
                      }});
    router.add_route({"POST", "slow", Runs::InWorkPlace, Body::None, {}, [this](Request&) {
                        gate_.pass();
                        return Reply::json(Json{{"status", "done"}});
                      }, ""});
    router.add_route({"GET", "ping", Runs::Inline, Body::None, {}, [](Request&) {
                        return Reply::json(Json{{"status", "idle"}});
                      }, ""});
    router.add_route({"POST", "jobs", Runs::Inline, Body::JsonObject, {}, [this](Request& r) {
                        int count = r.body().value("count", 1);
                        for (int i = 0; i < count; ++i) {
                          r.start_after_reply([this] {
                            gate_.pass();
                            ++jobs_done_;
                          });
                        }
                        // Thrown after the jobs were handed over, so a failing request has jobs
                        // that must be dropped.
                        if (r.body().value("fail", false)) throw std::runtime_error("broken");
                        return Reply::json(Json{{"status", "started"}});
                      }, ""});
    router.add_route({"POST", "model", Runs::Inline, Body::Model,
                      {{"project_id", ModelField::Kind::String}, {"count", ModelField::Kind::Integer}},
                      [](Request& r) { return Reply::json(r.body()); }, ""});
    router.add_route({"POST", "reply-error", Runs::InWorkPlace, Body::None, {}, [](Request&) -> Reply {
                        throw ReplyError(Reply::json(Json{{"status", "false"}, {"msg", "custom"}}));
                      }, ""});
    app_.include(std::move(router));
    auto port = app_.bind_loopback();
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    // The port is bound and stored before this thread starts, so a test can call at once.
    serving_ = std::thread([this] { app_.serve(); });
  }

  void TearDown() override {
    // The gate opens first because a test that failed early may have left handlers or jobs waiting
    // at it. Only then is the server stopped and its thread joined.
    gate_.release();
    app_.stop();
    serving_.join();
  }

  t::HttpReply call(const std::string& method, const std::string& path, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    return t::request(port_, method, path, headers, body);
  }
};

TEST_F(ApplicationTest, SynchronousWorkWaitsForOneOfFortyPlacesWhileInlineRoutesAnswer) {
  std::vector<std::future<t::HttpReply>> slow;
  // Five more requests than places. Each call blocks until its reply, so each needs a thread of
  // its own.
  for (int i = 0; i < 45; ++i) slow.push_back(std::async(std::launch::async, [this] { return call("POST", "/slow"); }));
  ASSERT_TRUE(eventually([&] { return gate_.running == 40; }));
  // Gives the five surplus requests time to show up in running if the limit did not hold them.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate_.running, 40);
  EXPECT_EQ(call("GET", "/ping").body, R"({"status":"idle"})");
  gate_.release();
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
  // Also covers the time after the opening, when the last five requests come in as others leave.
  EXPECT_EQ(gate_.peak, 40);
}

TEST_F(ApplicationTest, JobsStartAfterTheReplyAndShareThePlaces) {
  // The gate is still closed here, so a reply that waited for the jobs would never arrive.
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
  // Opened in advance, so a job that started by mistake would finish at once and be counted.
  gate_.release();
  auto reply = call("POST", "/jobs", R"({"count":3,"fail":true})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Internal Server Error");
  // A good request after the failed one gives a count to wait for: one job from here and none of
  // the three from before.
  EXPECT_EQ(call("POST", "/jobs", R"({"count":1})").status, 200);
  ASSERT_TRUE(eventually([&] { return jobs_done_ == 1; }));
  // Leaves time for a late job of the failed request to raise the count above 1.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(jobs_done_, 1);
}

// The check count tells which stage answered. With 0, the path, the method, the trailing slash or
// broken JSON settled the request before the check ran. The body [1] is valid JSON, so the check
// runs first and may refuse with 403; only when it passes is the body turned down with 422 for not
// being an object.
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
    // The counter runs on over all rows, so each row is measured from its value before the call.
    int before = checks_run_;
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.refuse) headers.emplace_back("X-Refuse", "1");
    auto reply = call(c.method, c.path, c.body, headers);
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    EXPECT_EQ(reply.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply);
    }
    // Here detail is a list of problems, unlike the plain text it holds in the 403, 404 and 405
    // replies.
    if (c.status == 422) {
      EXPECT_TRUE(Json::parse(reply.body)["detail"].is_array());
    }
    if (c.status == 307) {
      EXPECT_EQ(reply.location, "/jobs");
    }
    EXPECT_EQ(checks_run_ - before, c.checks);
  }
}

}  // namespace
