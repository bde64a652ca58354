// The cloud lookups and the photo base URL, against the stand-in cloud.
#include "common/cloud_info.hpp"
#include "common/commands.hpp"
#include "engine_cloud_fixture.hpp"
#include "pelnara/base/base64.hpp"
#include "pelnara/build_settings.hpp"
#include "pelnara_server/cloud_client.hpp"

namespace pelnara::testing {
namespace {

using nlohmann::json;

// Asks for the photo base URL, the function types, the cloud counters and a project's share data
// as a page would, and compares the answers with the fake cloud's replies. After a call, the
// cloud's log shows which path, method and transport were used, or that the cloud was not asked.
// Tests change the environment, the token or the public key between calls and expect the next call
// to follow the change.
class CloudInfo : public EngineCloudTest {
 protected:
  // These commands need the cloud or the stored token but no Engine, so none is started and its
  // port stays 0.
  void SetUp() override { start(common::register_commands, /*with_engine=*/false); }
};

// A token of the JSON Web Token form with these claims; its signature is
// never checked on this side.
std::string token_with(const json& claims) {
  std::string part = base::base64_encode(claims.dump());
  // Turns standard base64 into the URL form tokens use, with - for + and _ for /.
  for (char& c : part) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Drops the = padding: the position after the last other character is where erasing starts.
  // Without padding that is the end of the text, and nothing goes.
  part.erase(part.find_last_not_of('=') + 1);
  return "eyJhbGciOiJIUzI1NiJ9." + part + ".c2ln";
}

TEST_F(CloudInfo, PhotoBaseUrlNamesTheSignedInUsersFolderUnderTheStorageHost) {
  env.set("PELNARA_STORAGE_URL", "http://127.0.0.1:9");
  const auto base_url = [&] {
    const auto answer = ask("get_base_url");
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to give a
    // string.
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value.get<std::string>();
  };
  EXPECT_EQ(base_url(), "http://127.0.0.1:9/PhotoSelection/Ai0042/") << "the stand-in cloud's user 42";

  struct Case {
    std::optional<std::string> token;
    std::string folder;
  };
  // The id is padded to at least four digits: 7 gives Ai0007, while 12345 stays whole. sub serves
  // when user_id is absent. 4294967295, the largest unsigned 32-bit number, is accepted, and one
  // more falls back to Ai0000, as do ids that are text or negative, unreadable tokens and no
  // token. None of these is an error.
  const std::vector<Case> cases{
      {token_with({{"user_id", 7}}), "Ai0007"},
      {token_with({{"user_id", 12345}}), "Ai12345"},
      {token_with({{"sub", 42}}), "Ai0042"},
      {token_with({{"user_id", 4294967295u}}), "Ai4294967295"},
      {token_with({{"user_id", 4294967296u}}), "Ai0000"},
      {token_with({{"user_id", "42"}}), "Ai0000"},
      {token_with({{"user_id", -3}}), "Ai0000"},
      {token_with({{"name", "Asha"}}), "Ai0000"},
      {"not a token", "Ai0000"},
      {std::string("\xFF\xFE"), "Ai0000"},
      {std::nullopt, "Ai0000"},
  };
  for (const auto& c : cases) {
    if (c.token) state->access_token.set(security::scramble_token(*c.token));
    else state->access_token.set(std::nullopt);
    EXPECT_EQ(base_url(), "http://127.0.0.1:9/PhotoSelection/" + c.folder + "/") << c.token.value_or("(none)");
  }

  env.set("PELNARA_STORAGE_URL", "http://localhost:8080//");
  // The last case cleared the token, hence Ai0000 from here on. Both trailing slashes of the
  // setting are dropped before the path is added.
  EXPECT_EQ(base_url(), "http://localhost:8080/PhotoSelection/Ai0000/");
  env.unset("PELNARA_STORAGE_URL");
  EXPECT_EQ(base_url(), std::string(build_settings::storage_url) + "/PhotoSelection/Ai0000/");
  env.set("PELNARA_STORAGE_URL", "http://storage.example.org");
  const auto refused = ask("get_base_url");
  EXPECT_FALSE(refused.ok);
  // rfind with position 0 looks at the start of the text alone, so this is a prefix test.
  EXPECT_EQ(refused.value.get<std::string>().rfind("Storage host setting", 0), 0u) << refused.value;
  EXPECT_TRUE(fake->log().empty()) << "the base URL asks nobody";
}

TEST_F(CloudInfo, FunctionTypesAreTheCloudsReplyAsItCame) {
  const auto types = ask("fetch_function_type");
  ASSERT_TRUE(types.ok) << types.value;
  EXPECT_EQ(types.value.at("functions"), json::parse(R"([{"FunctionId":1,"FunctionName":"Wedding"},
      {"FunctionId":2,"FunctionName":"Birthday"}])"));
  EXPECT_EQ(types.value.at("status"), "success");
  EXPECT_FALSE(types.value.contains("nonce_echo"));
  const auto logged = calls("getfunctiontype");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].at("method"), "GET");
  EXPECT_EQ(logged[0].at("transport"), "header");

  // The unknown member "extra" has to survive, which shows that the reply is neither filtered nor
  // reshaped.
  fake->script("getfunctiontype", json::array({{{"result", {{"functions", json::array()}, {"extra", 1}}}}}));
  EXPECT_EQ(ask("fetch_function_type").value, json::parse(R"({"functions":[],"extra":1})"));
  fake->script("getfunctiontype", json::array({{{"status", 401}, {"result", {{"detail", "expired"}}}}}));
  EXPECT_EQ(ask("fetch_function_type").value, cloud::kLoginRequired);
  // Cleared last, because the calls above need the key to reach the cloud.
  state->server_public_key.set(std::nullopt);
  EXPECT_EQ(ask("fetch_function_type").value, cloud::kPublicKeyMissing);
}

TEST_F(CloudInfo, CountersAreTheCloudsReplyAsItCame) {
  const auto info = ask("fetch_cloud_info");
  ASSERT_TRUE(info.ok) << info.value;
  EXPECT_EQ(info.value.at("credits"), 120);
  EXPECT_EQ(info.value.at("uploaded_count"), json({{"total", 3400}}));
  EXPECT_EQ(info.value.at("active"), 4);
  EXPECT_EQ(info.value.at("completed"), 9);
  EXPECT_EQ(calls("getcloudinfo").at(0).at("method"), "GET");
  fake->script("getcloudinfo", json::array({{{"status", 500}, {"raw", {{"detail", "down"}}}}}));
  const auto down = ask("fetch_cloud_info");
  EXPECT_FALSE(down.ok);
  // The body of a failed reply is carried into the error text as it came, after a fixed prefix.
  EXPECT_EQ(down.value, "Server Error: {\"detail\":\"down\"}");
}

// The id is one path segment: digit-only ids pass unchanged, every other
// byte outside the path characters is escaped, and the cloud reads the id
// back as it was.
TEST_F(CloudInfo, ShareDataAsksForTheProjectIdAsOnePathSegment) {
  struct Case {
    std::string id, path;
  };
  // A percent sign is escaped as well: %41 goes out as %2541, so decoding once gives %41 back and
  // not the letter A. A slash becomes %2F, which keeps "../" inside the segment, and a line break
  // becomes %0D%0A, which cannot end the request line. Other text is escaped byte by byte in
  // UTF-8, so one accented letter takes two escapes.
  const std::vector<Case> cases{
      {"1700000000123", "get-qr/1700000000123"},
      {"", "get-qr/"},
      {"P 9", "get-qr/P%209"},
      {"a/b?c#d%41", "get-qr/a%2Fb%3Fc%23d%2541"},
      {"-._~!$&'()*+,;=:@Az", "get-qr/-._~!$&'()*+,;=:@Az"},
      {"\u00c9t\u00e9", "get-qr/%C3%89t%C3%A9"},
      {"line\r\nX-Evil: 1", "get-qr/line%0D%0AX-Evil:%201"},
      {"get-all-projects/../x", "get-qr/get-all-projects%2F..%2Fx"},
  };
  for (const auto& c : cases) {
    const auto before = fake->log().size();
    const auto share = ask("get_qr_code", {{"bucket", c.id}});
    ASSERT_TRUE(share.ok) << c.id << ": " << share.value;
    EXPECT_EQ(share.value.at("project_id"), c.id);
    EXPECT_TRUE(share.value.contains("qr_image") && share.value.contains("target_url") && share.value.contains("pin"));
    const auto log = fake->log();
    // Exactly one more entry, so the id neither split the request nor caused a second one.
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().at("path"), c.path);
    EXPECT_EQ(log.back().at("method"), "GET");
  }
  // Set for the prefix get-qr/, yet it answers the call for get-qr/7 below.
  fake->sticky("get-qr/", {{"status", 401}, {"result", {{"detail", "expired"}}}});
  EXPECT_EQ(ask("get_qr_code", {{"bucket", "7"}}).value, cloud::kLoginRequired);
  // A number is refused before the command runs.
  EXPECT_FALSE(ask("get_qr_code", {{"bucket", 7}}).ok);
}

}  // namespace
}  // namespace pelnara::testing
