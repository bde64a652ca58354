// Task commands that wait on the Engine beside the quick ones, through the
// dispatcher of the whole program on the headless shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "../test_support.hpp"
#include "app/state.hpp"
#include "dispatcher/dispatcher.hpp"
#include "fake_engine.hpp"
#include "program/program_commands.hpp"

namespace pelnara::testing {
namespace {

using std::chrono::milliseconds;

// One call's answer, given on whichever thread answers it.
struct Answer : std::enable_shared_from_this<Answer> {
  std::mutex mutex;
  std::condition_variable given;
  std::optional<std::pair<bool, Json>> value;

  shell::Reply reply() {
    return shell::Reply([self = shared_from_this()](bool ok, Json v) {
      std::lock_guard lock(self->mutex);
      self->value.emplace(ok, std::move(v));
      self->given.notify_all();
    });
  }
  bool wait(milliseconds limit) {
    std::unique_lock lock(mutex);
    return given.wait_for(lock, limit, [this] { return value.has_value(); });
  }
  bool answered() {
    std::lock_guard lock(mutex);
    return value.has_value();
  }
};

TEST(TaskPool, HeldEngineCallsLeaveTheWorkersToTheOtherTasks) {
  shell::AppBuilder builder;
  auto state = std::make_shared<app::AppState>();
  builder.manage(state);
  builder.manage(std::make_shared<app::ExportState>());
  auto app = shell::HeadlessApp::create(std::move(builder), fixture_context());
  ASSERT_TRUE(app) << app.error();
  // Declared after the application: it releases the held calls first.
  FakeEngine engine;
  engine.hold("/album-export");
  state->engine_port.set(static_cast<std::uint16_t>(engine.port()));
  const dispatcher::Dispatcher commands(program::program_commands());
  auto send = [&](const std::string& name, Json args) {
    auto answer = std::make_shared<Answer>();
    EXPECT_TRUE(commands.dispatch({app->get(), "splashscreen", name, std::move(args), answer->reply()}));
    return answer;
  };

  // More album exports than the worker pool has threads, each waiting on Photoshop.
  const unsigned held = std::max(4u, std::thread::hardware_concurrency()) + 2;
  std::vector<std::shared_ptr<Answer>> exports;
  for (unsigned i = 0; i < held; ++i) exports.push_back(send("album_export", {{"payload", {{"n", i}}}}));
  ASSERT_TRUE(engine.wait_for_requests(std::min(held, 8u), milliseconds(10000)));

  auto quick = send("get_user_details", Json::object());
  // The exports stay held until released below, so any answer at all shows
  // the quick command did not wait behind them; the margin is for loaded runs.
  ASSERT_TRUE(quick->wait(milliseconds(20000))) << "a quick task command waited behind the Engine calls";
  EXPECT_EQ(quick->value->first, false);
  EXPECT_EQ(quick->value->second, "No cached data available");
  for (auto& e : exports) EXPECT_FALSE(e->answered()) << "an album export answered while Photoshop was busy";

  engine.release_all();
  for (auto& e : exports) {
    ASSERT_TRUE(e->wait(milliseconds(10000)));
    EXPECT_TRUE(e->value->first) << e->value->second.dump();
  }
  EXPECT_EQ(engine.requests().size(), held);
}

}  // namespace
}  // namespace pelnara::testing
