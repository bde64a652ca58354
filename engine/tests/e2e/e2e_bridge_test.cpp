// The bridge check, the framework replies and the start-up of the program.
#include <fstream>
#include <regex>

#include <sqlite3.h>

#include "e2e_fixture.hpp"

using namespace pelnara::engine::testing;
using namespace pelnara::testing;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr const char* kMissing = R"({"detail":"Bridge Security Headers Missing"})";
constexpr const char* kInvalid = R"({"detail":"Invalid Security Parameters"})";
constexpr const char* kOld = R"({"detail":"Duplicate/Old Request Detected"})";
constexpr const char* kMismatch = R"({"detail":"Bridge Signature Mismatch"})";

// The cast to unsigned char is needed because toupper is undefined for negative values.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The order of the cases matters. They share one nonce, which has to survive each refusal until
// "accepted" uses it up, and only then can "replay" be refused as old.
TEST_F(EngineTest, BridgeCheckRefusesWithItsFourReasonsAndKeepsRefusedNoncesReusable) {
  const std::string n = next_nonce();
  const std::string good = sign("get-projects", n);
  // Forty nines do not fit 64 bits and are invalid, whereas 0 and -5 are readable numbers and
  // merely too old. The signature is compared as text, so the same hex digits in upper case do not
  // match.
  struct Case {
    std::string label;
    Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"no headers", {}, 403, kMissing},
      {"nonce only", {{"X-Bridge-Nonce", n}}, 403, kMissing},
      {"signature only", {{"X-Bridge-Signature", good}}, 403, kMissing},
      {"empty nonce", {{"X-Bridge-Nonce", ""}, {"X-Bridge-Signature", good}}, 403, kMissing},
      {"empty signature", {{"X-Bridge-Nonce", n}, {"X-Bridge-Signature", ""}}, 403, kMissing},
      {"letters", {{"X-Bridge-Nonce", "abc"}, {"X-Bridge-Signature", sign("get-projects", "abc")}}, 403, kInvalid},
      {"fraction", {{"X-Bridge-Nonce", "12.5"}, {"X-Bridge-Signature", sign("get-projects", "12.5")}}, 403, kInvalid},
      {"huge", {{"X-Bridge-Nonce", std::string(40, '9')}, {"X-Bridge-Signature", good}}, 403, kInvalid},
      {"zero", {{"X-Bridge-Nonce", "0"}, {"X-Bridge-Signature", sign("get-projects", "0")}}, 403, kOld},
      {"negative", {{"X-Bridge-Nonce", "-5"}, {"X-Bridge-Signature", sign("get-projects", "-5")}}, 403, kOld},
      {"upper-case hex", {{"x-bridge-nonce", n}, {"X-BRIDGE-SIGNATURE", upper(good)}}, 403, kMismatch},
      {"other endpoint", {{"X-Bridge-Nonce", n}, {"X-Bridge-Signature", sign("create-project", n)}}, 403, kMismatch},
      {"short", {{"X-Bridge-Nonce", n}, {"X-Bridge-Signature", good.substr(1)}}, 403, kMismatch},
      // Header names in any case; the refused nonce above is still fresh.
      {"accepted", {{"x-bridge-nonce", n}, {"x-bridge-signature", good}}, 200, "[]"},
      {"replay", {{"X-Bridge-Nonce", n}, {"X-Bridge-Signature", good}}, 403, kOld},
  };
  for (const auto& c : cases) {
    // Calls request directly because signed_call would add both headers itself.
    auto reply = request(engine_->port(), "GET", "/get-projects", c.headers);
    EXPECT_EQ(reply.status, c.status) << c.label;
    EXPECT_EQ(reply.body, c.body) << c.label;
  }
}

TEST_F(EngineTest, NonceIsComparedAsANumberButSignedAsSent) {
  ASSERT_EQ(signed_call("GET", "get-projects", "", "99").status, 200);
  // 0100 is 100 > 99; the message ends in the four characters "0100".
  auto as_number = request(engine_->port(), "GET", "/get-projects",
                           {{"X-Bridge-Nonce", "0101"}, {"X-Bridge-Signature", sign("get-projects", "101")}});
  // As a number 101 is above 99, so the nonce passes; the signature covers "101" while the header
  // says "0101", so the texts differ.
  EXPECT_EQ(as_number.body, kMismatch);
  EXPECT_EQ(signed_call("GET", "get-projects", "", "0100").status, 200);
  // The accepted "0100" was stored as 100, and a nonce must be greater than the last one, not
  // equal to it.
  EXPECT_EQ(signed_call("GET", "get-projects", "", "100").body, kOld);
  // A leading plus sign is accepted in the number and is part of the signed text.
  EXPECT_EQ(signed_call("GET", "get-projects", "", "+101").status, 200);
}

TEST_F(EngineTest, FarFutureNonceIsInvalidAndLaterCallsStillPass) {
  const std::int64_t day = 24 * 3600 * 1000;
  // An explicit nonce does not move nonce_, so the next call goes on from the present time. It
  // would be refused as old if the refused nonce, a day ahead, had been stored.
  EXPECT_EQ(signed_call("GET", "get-projects", "", std::to_string(nonce_ + day)).body, kInvalid);
  EXPECT_EQ(signed_call("GET", "get-projects").body, "[]");
}

TEST_F(EngineTest, SignedRequestResendsOnlyReplayRefusalsAndAFewTimes) {
  // One second ahead of the fixture's counter, which is close enough to the clock to be accepted.
  const std::int64_t last = nonce_ + 1000;
  ASSERT_EQ(signed_call("GET", "get-projects", "", std::to_string(last)).status, 200);
  struct Case {
    std::string label;
    // For "overtaken once" the first nonce equals last and is refused, and the resend with last +
    // 1 passes. "far behind" climbs by one per try and is still too low when the resends run out.
    // A nonce a day ahead is refused as invalid, which is not resent.
    std::int64_t counter;  // the next nonce is one more
    int status;
    int resends;
  } cases[] = {
      {"overtaken once", last - 1, 200, 1},
      {"far behind", last - 100, 403, kReplayResends},
      {"fresh", last + 200, 200, 0},
      {"refused otherwise", last + 24 * 3600 * 1000, 403, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::int64_t counter = c.counter;
    // The function is asked for a nonce on every attempt, so a resend carries a higher one and a
    // new signature.
    auto sent = signed_request(engine_->port(), "GET", "get-projects", [&] { return std::to_string(++counter); });
    EXPECT_EQ(sent.reply.status, c.status) << sent.reply.body;
    EXPECT_EQ(sent.resends, c.resends);
  }
}

// A two-byte letter replaces the first two hex digits, so the signature keeps its length in bytes
// and only its characters are wrong.
TEST_F(EngineTest, SignatureOutsideAsciiIsInvalidAfterTheNonceTest) {
  auto raw = [&](const std::string& nonce) {
    return raw_exchange(engine_->port(),
                        "GET /get-projects HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Bridge-Nonce: " +
                            nonce + "\r\nX-Bridge-Signature: \xC3\xA9" + sign("get-projects", nonce).substr(2) +
                            "\r\n\r\n",
                        false, 5s);
  };
  ASSERT_EQ(signed_call("GET", "get-projects", "", "50").status, 200);
  // 40 is below the accepted 50, and that is reported first although the signature is bad too.
  EXPECT_EQ(raw("40").body, kOld);
  EXPECT_EQ(raw("60").body, kInvalid);
  // The refusal of 60 did not use it up.
  EXPECT_EQ(signed_call("GET", "get-projects", "", "60").status, 200);
}

TEST_F(EngineTest, FrameworkRepliesRunNoCheckAndLeaveTheNonceUntouched) {
  // A 200 proves that the nonce had not been recorded, but it also uses it up, so each step below
  // takes a new one.
  auto untouched = [&](const std::string& nonce) { return signed_call("GET", "get-projects", "", nonce).status == 200; };
  std::string n = next_nonce();
  // Correctly signed, so the 404 comes from the missing route and not from the bridge check.
  auto r = signed_call("POST", "replace-image", "{}", n);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
  EXPECT_TRUE(untouched(n));

  n = next_nonce();
  r = request(engine_->port(), "GET", "/create-project",
              {{"X-Bridge-Nonce", n}, {"X-Bridge-Signature", sign("create-project", n)}});
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"detail":"Method Not Allowed"})");
  EXPECT_TRUE(untouched(n));

  n = next_nonce();
  r = request(engine_->port(), "POST", "/create-project/?x=1",
              {{"X-Bridge-Nonce", n}, {"X-Bridge-Signature", sign("create-project", n)}}, "{}");
  // 307 tells the client to repeat the same method and body at the new address; the query string
  // has to survive the redirect.
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.location, "/create-project?x=1");
  EXPECT_TRUE(untouched(n));

  // Text that is not JSON is refused before the checks, even unsigned.
  r = request(engine_->port(), "POST", "/create-project", {}, "{\"id\":");
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(nlohmann::json::parse(r.body)["detail"].is_array());

  // A body that is JSON but not an object: the check runs first.
  r = request(engine_->port(), "POST", "/create-project", {}, "[1]");
  EXPECT_EQ(r.body, kMissing);
  n = next_nonce();
  for (const char* body : {"[1]", ""}) {
    // Here the signature is good, so the check passes and records the nonce before the body is
    // refused. That is the reverse of the replies above, and the next call with the same nonce
    // must be old.
    r = signed_call("POST", "create-project", body, n);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_EQ(signed_call("GET", "get-projects", "", n).body, kOld) << "the signature was accepted";
    n = next_nonce();
  }
}

// These requests carry no headers at all, so a bridge check on these routes would turn them into
// 403.
TEST_F(EngineTest, DocumentationRoutesAnswerWithoutBridgeHeaders) {
  auto spec = request(engine_->port(), "GET", "/openapi.json", {});
  ASSERT_EQ(spec.status, 200);
  auto paths = nlohmann::json::parse(spec.body)["paths"];
  for (const char* p : {"/get-projects", "/create-project", "/update-project", "/delete-project"}) {
    EXPECT_TRUE(paths.contains(p)) << p;
  }
  EXPECT_TRUE(paths["/get-projects"].contains("get"));
  for (const char* page : {"/docs", "/redoc"}) {
    auto html = request(engine_->port(), "GET", page, {});
    EXPECT_EQ(html.status, 200) << page;
    EXPECT_NE(html.body.find("/delete-project"), std::string::npos) << page;
    EXPECT_NE(html.content_type.find("text/html"), std::string::npos) << page;
  }
}

TEST_F(EngineTest, RunningLineNamesTheListeningPortAndEachRequestLogsOneLine) {
  std::regex line(R"(INFO:     Uvicorn running on http://127\.0\.0\.1:(\d+) \(Press CTRL\+C to quit\)\n)");
  std::smatch m;
  std::string err = engine_->error_output();
  // m holds iterators into err, so err must stay unchanged while m is in use.
  ASSERT_TRUE(std::regex_search(err, m, line)) << err;
  EXPECT_EQ(std::stoi(m[1]), engine_->port());
  EXPECT_EQ(err.find("\x1b"), std::string::npos) << "no colour codes";
  signed_call("GET", "get-projects");
  // The request line goes to standard output, unlike the running line. It may be written after the
  // reply has arrived, hence the wait.
  EXPECT_TRUE(engine_->wait_for_output("\"GET /get-projects HTTP/1.1\" 200 OK\n", 5s)) << engine_->standard_output();
}

// Closing the pipe is the request to stop, and it must lead to an orderly exit with code 0.
TEST_F(EngineTest, EndsWhenStandardInputReachesEndOfFile) {
  engine_->close_stdin();
  auto status = engine_->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST_F(EngineTest, SchemaIsCreatedAtStartAndComesBackAfterADrop) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file().c_str(), &db), SQLITE_OK);
  // Joins all values of all rows, each followed by "|". SQL errors are not reported: a failing
  // statement just returns an empty or partial string.
  auto query = [&](const std::string& sql) {
    std::string out;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* into, int n, char** values, char**) {
          for (int i = 0; i < n; ++i) *static_cast<std::string*>(into) += (values[i] ? values[i] : "NULL") + std::string("|");
          return 0;
        },
        &out, nullptr);
    return out;
  };
  EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            "file_uploads_v4|projects|sync_metadata|upload_history|");
  EXPECT_EQ(query("SELECT id, last_sync_timestamp FROM sync_metadata"), "1|1970-01-01T00:00:00Z|");
  // Changes the row from its initial value, so that the last query can tell a kept row from one
  // written anew.
  query("UPDATE sync_metadata SET last_sync_timestamp='2024-05-01T00:00:00Z'");
  query("DROP TABLE projects");
  // This call has to bring the dropped table back: it answers with an empty list, and the count
  // below finds the table again.
  EXPECT_EQ(signed_call("GET", "get-projects").body, "[]");
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name='projects'"), "1|");
  EXPECT_EQ(query("SELECT last_sync_timestamp FROM sync_metadata"), "2024-05-01T00:00:00Z|");
  sqlite3_close(db);
}

// Not based on EngineTest, whose SetUp requires an Engine that starts.
class StartUpFailure : public ::testing::Test {};

TEST_F(StartUpFailure, ADatabaseThatCannotBeCreatedEndsTheProcessBeforeAnyRunningLine) {
  // A regular file where the folder should go stops root too.
  pelnara::testing::TempFolder temp;
  auto file = temp.path() / "not a folder";
  std::ofstream(file) << "not a folder";
  {
    // The file takes the place of the APPDATA folder, so no folder or database can be created
    // below it.
    EngineProcess engine(PELNARA_ENGINE_BINARY, file);
    EXPECT_FALSE(engine.wait_running(10s));
    auto status = engine.wait_exit(10s);
    // The exit code is read only if the process has really ended; an Engine that hangs fails here.
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_EQ(engine.error_output().find("Uvicorn running"), std::string::npos);
    EXPECT_NE(engine.error_output().find("database"), std::string::npos) << engine.error_output();
  }
}

}  // namespace
