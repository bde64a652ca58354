// The Engine client against an in-process stand-in (outcomes, headers,
// resends) and against the real Engine (concurrency).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>

#include "fake_engine.hpp"
#include "pelnara/base/crypto.hpp"
#include "pelnara/base/machine_key.hpp"
#include "pelnara/testing/engine_process.hpp"
#include "pelnara/testing/temp_folder.hpp"
#include "py_bridge/engine_client.hpp"
#include "py_bridge/forwarding_commands.hpp"
#include "security/security.hpp"

namespace pelnara::testing {
namespace {

using nlohmann::json;
using py_bridge::engine_request;

class EngineClientTest : public ::testing::Test {
 protected:
  void SetUp() override { state.engine_port.set(static_cast<std::uint16_t>(engine.port())); }
  FakeEngine engine;
  app::AppState state;
};

TEST_F(EngineClientTest, NothingIsSentBeforeThePortIsKnown) {
  app::AppState fresh;
  auto r = engine_request(fresh, "progress", "GET", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Backend starting...");
  EXPECT_TRUE(engine.requests().empty());
}

TEST_F(EngineClientTest, RepliesBecomeValuesOrErrorTexts) {
  struct Case {
    ScriptedReply reply;
    std::optional<json> value;
    std::string error;
  };
  const std::vector<Case> cases{
      {{200, ""}, json{{"status", "success"}}, ""},
      {{200, " \n\t"}, json{{"status", "success"}}, ""},
      {{200, "null"}, json(nullptr), ""},
      {{201, "[1,2]"}, json::array({1, 2}), ""},
      {{200, R"({"status":"false","msg":"x"})"}, json{{"status", "false"}, {"msg", "x"}}, ""},
      {{200, "<html>"}, std::nullopt, "JSON Error: "},
      {{403, R"({"detail":"Invalid Signature"})"},
       std::nullopt,
       "Security Violation: Sidecar rejected unauthorized request."},
      {{404, R"({"detail":"Not Found"})"}, std::nullopt, "Sidecar Error (404 Not Found): Check terminal for details."},
      {{422, "{}"}, std::nullopt, "Sidecar Error (422 Unprocessable Entity): Check terminal for details."},
      {{500, "oops"}, std::nullopt, "Sidecar Error (500 Internal Server Error): Check terminal for details."},
      // The Engine's answer when it has more connections than it serves.
      {{503, R"({"detail":"Service Unavailable"})"},
       std::nullopt,
       "Sidecar Error (503 Service Unavailable): Check terminal for details."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    engine.script("/case", {cases[i].reply});
    auto r = engine_request(state, "case", "POST", json{{"a", 1}}, std::nullopt);
    if (cases[i].value) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *cases[i].value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind(cases[i].error, 0), 0u) << r.error();
      if (cases[i].error == "JSON Error: ") {
        EXPECT_TRUE(r.error().ends_with(" Check script paths.")) << r.error();
      }
    }
  }
}

TEST_F(EngineClientTest, RequestsAreSignedWithRisingNoncesAndCarryTheBody) {
  ASSERT_TRUE(engine_request(state, "DefaultFill", "POST", json{{"photos", {"a"}}}, std::nullopt));
  ASSERT_TRUE(engine_request(state, "DefaultFill", "POST", json{{"photos", {"a"}}}, std::nullopt));
  ASSERT_TRUE(engine_request(state, "progress", "GET", std::nullopt, std::nullopt));
  auto seen = engine.requests();
  ASSERT_EQ(seen.size(), 3u);
  const auto key = base::derive_key();
  std::uint64_t last = 0;
  for (const auto& r : seen) {
    const std::string endpoint = r.path.substr(1);
    EXPECT_EQ(r.signature, base::hmac_sha256_hex(key, base::as_bytes(endpoint + ":" + r.nonce)));
    EXPECT_EQ(r.signature.size(), 64u);
    const auto nonce = std::stoull(r.nonce);
    EXPECT_GT(nonce, last);
    last = nonce;
  }
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(json::parse(seen[0].body), json({{"photos", {"a"}}}));
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_TRUE(seen[2].body.empty());
}

TEST_F(EngineClientTest, TokenHeaderKeepsOnlyPrintableAscii) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> header;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   \t", std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC", std::nullopt},
      {"abc.def\n", "Bearer abc.def"},
      {" a b\xC3\xA9"
       "c ",
       "Bearer abc"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(engine_request(state, "start-sync", "POST", json::object(), c.token));
    auto r = engine.requests().back();
    EXPECT_EQ(r.has_authorization, c.header.has_value()) << r.authorization;
    if (c.header) {
      EXPECT_EQ(r.authorization, *c.header);
    }
  }
}

TEST_F(EngineClientTest, ReplayRefusalIsResentAFewTimesThenReported) {
  const ScriptedReply replay{403, R"({"detail":"Duplicate/Old Request Detected"})"};
  engine.script("/progress", {replay, replay, {200, R"({"status":"idle"})"}});
  auto ok = engine_request(state, "progress", "GET", std::nullopt, std::nullopt);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["status"], "idle");
  EXPECT_EQ(engine.requests().size(), 3u);

  engine.script("/stop-bulk", {replay});
  auto refused = engine_request(state, "stop-bulk", "GET", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), py_bridge::kSecurityViolation);
  EXPECT_EQ(engine.requests().size(), 3u + 1 + py_bridge::kReplayResends);
}

TEST_F(EngineClientTest, TransportFailureGivesTheClientText) {
  app::AppState closed;
  {
    FakeEngine gone;
    closed.engine_port.set(static_cast<std::uint16_t>(gone.port()));
  }
  auto r = engine_request(closed, "progress", "GET", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Connection"), std::string::npos) << r.error();
}

TEST_F(EngineClientTest, EveryForwardingCommandMakesItsOneCall) {
  struct Expect {
    std::string command, method, path;
    std::optional<json> body;
  };
  const json payload{{"path", "/tmp/x"}, {"n", 3}};
  const std::vector<Expect> table{
      {"default_fill", "POST", "/DefaultFill", payload},
      {"swap_images", "GET", "/swap-images", std::nullopt},
      {"bg_change", "POST", "/bg-change", payload},
      {"change_image", "POST", "/change-image", payload},
      {"ai_magic", "POST", "/ai-magic", payload},
      {"album_export", "POST", "/album-export", payload},
      {"save_psd", "POST", "/save-psd", payload},
      {"save_manual_psd", "POST", "/save-as-manual-psd", payload},
      {"add_clip_or_text", "POST", "/add-clip-or-text", payload},
      {"photoshop_status", "GET", "/photoshop-status", std::nullopt},
      {"single_smooth_action", "POST", "/smooth-image", payload},
      {"bulk_process", "POST", "/bulk-process", payload},
      {"get_bulk_progress", "GET", "/progress", std::nullopt},
      {"stop_bulk_progress", "GET", "/stop-bulk", std::nullopt},
      {"start_psd_conversion", "POST", "/psd-converter-start", payload},
      {"check_psd_progress", "POST", "/psd-converter-progress", json{{"task_id", "t-7"}}},
      {"replace_image", "POST", "/replace-image", payload},
  };
  ASSERT_EQ(py_bridge::forwarding_routes().size(), table.size());
  engine.script("/album-export", {{200, "null"}});
  for (const auto& e : table) {
    SCOPED_TRACE(e.command);
    const auto* route = py_bridge::find_forwarding_route(e.command);
    ASSERT_NE(route, nullptr);
    const std::size_t before = engine.requests().size();
    auto r = py_bridge::forward_to_engine(state, *route, json{{"payload", payload}, {"taskId", "t-7"}});
    ASSERT_TRUE(r) << r.error();
    const json expected = e.command == "album_export" ? json(nullptr) : json{{"ok", true}};
    EXPECT_EQ(*r, expected);
    auto seen = engine.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, e.method);
    EXPECT_EQ(seen.back().path, e.path);
    EXPECT_FALSE(seen.back().has_authorization);
    if (e.body) {
      EXPECT_EQ(json::parse(seen.back().body), *e.body);
    } else {
      EXPECT_TRUE(seen.back().body.empty());
    }
  }
}

TEST(SessionToken, ReadsTheUnscrambledTrimmedToken) {
  app::AppState state;
  EXPECT_EQ(py_bridge::read_session_token(state), std::nullopt);
  state.access_token.set(security::scramble_token(std::string_view(" tok.en\n")));
  EXPECT_EQ(py_bridge::read_session_token(state), "tok.en");
  state.access_token.set(security::scramble_token(std::string_view("\xFF\xFE")));
  EXPECT_EQ(py_bridge::read_session_token(state), std::nullopt);
}

// The real Engine, started once for these tests with APPDATA in a temporary
// folder.
class RealEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    appdata = new pelnara::testing::TempFolder;
    process = new EngineProcess(PELNARA_ENGINE_BINARY, appdata->path());
    ASSERT_TRUE(process->wait_running()) << process->error_output();
  }
  static void TearDownTestSuite() {
    delete process;
    delete appdata;
  }
  void SetUp() override { state.engine_port.set(process->port()); }
  static inline pelnara::testing::TempFolder* appdata = nullptr;
  static inline EngineProcess* process = nullptr;
  app::AppState state;
};

TEST_F(RealEngineTest, FiftyParallelCallsAllSucceed) {
  std::vector<std::future<tl::expected<json, std::string>>> calls;
  for (int i = 0; i < 50; ++i) {
    calls.push_back(std::async(std::launch::async, [this] {
      return engine_request(state, "get-projects", "GET", std::nullopt, std::nullopt);
    }));
  }
  for (auto& call : calls) {
    auto r = call.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_array()) << r->dump();
  }
}

TEST_F(RealEngineTest, UnservedPathGivesTheStatusError) {
  const auto* replace = py_bridge::find_forwarding_route("replace_image");
  auto r = py_bridge::forward_to_engine(state, *replace, json{{"payload", json::object()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Sidecar Error (404 Not Found): Check terminal for details.");
}

}  // namespace
}  // namespace pelnara::testing
