#include <gtest/gtest.h>

#include "py_bridge/engine_output.hpp"

namespace pelnara::testing {
namespace {

using py_bridge::parse_announced_port;

TEST(EnginePortParse, RunningLinesAndOthers) {
  struct Case {
    std::string line;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases{
      {"INFO:     Uvicorn running on http://127.0.0.1:54321 (Press CTRL+C to quit)", 54321},
      {"Uvicorn running on http://127.0.0.1:+8080", 8080},
      {"Uvicorn running on http://127.0.0.1:65535", 65535},
      {"Uvicorn running on http://127.0.0.1:65536", std::nullopt},
      {"Uvicorn running on http://127.0.0.1:-1", std::nullopt},
      {"Uvicorn running on http://127.0.0.1:80a", std::nullopt},
      {"Uvicorn running on http://127.0.0.1:", std::nullopt},
      {"Uvicorn running on http://127.0.0.1:   ", std::nullopt},
      {"Uvicorn running on http://127.0.0.1:99999999999999999999", std::nullopt},
      {"INFO:     127.0.0.1:5555 - \"GET /progress HTTP/1.1\" 200 OK", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_announced_port(c.line), c.port) << c.line;
}

TEST(EngineOutputWatcher, EchoesLinesAndStoresOnlyTheFirstPort) {
  app::AppState state;
  std::vector<std::string> console;
  py_bridge::EngineOutputWatcher watcher(state, [&](const std::string& l) { console.push_back(l); });
  watcher.on_line("   \r");
  watcher.on_line("INFO:     Started server process [7]");
  watcher.on_line("Uvicorn running on http://127.0.0.1:");
  EXPECT_EQ(state.engine_port.get(), 0);
  watcher.on_line("INFO:     Uvicorn running on http://127.0.0.1:54321 (Press CTRL+C to quit)\r");
  EXPECT_EQ(state.engine_port.get(), 54321);
  watcher.on_line("INFO:     Uvicorn running on http://127.0.0.1:4444 (Press CTRL+C to quit)");
  EXPECT_EQ(state.engine_port.get(), 54321);
  watcher.on_line("bad \xFF byte");
  const std::vector<std::string> expected{
      "SIDECAR LOG: INFO:     Started server process [7]",
      "SIDECAR LOG: Uvicorn running on http://127.0.0.1:",
      "SIDECAR LOG: INFO:     Uvicorn running on http://127.0.0.1:54321 (Press CTRL+C to quit)",
      "\xE2\x9C\x85 Backend Successfully Linked on Port: 54321",
      "SIDECAR LOG: INFO:     Uvicorn running on http://127.0.0.1:4444 (Press CTRL+C to quit)",
      "SIDECAR LOG: bad \xEF\xBF\xBD byte",
  };
  EXPECT_EQ(console, expected);
}

// The program's own console: an Engine line cannot forge a line of its own
// or send a terminal control sequence.
TEST(EngineOutputWatcher, EchoesIntoTheConsoleAsOneSafeLine) {
  app::AppState state;
  py_bridge::EngineOutputWatcher watcher(state);
  ::testing::internal::CaptureStdout();
  watcher.on_line("Error processing /p/a\x1b[2J.jpg\rINFO: forged");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "SIDECAR LOG: Error processing /p/a\\x1b[2J.jpg\\x0dINFO: forged\n");
}

}  // namespace
}  // namespace pelnara::testing
