/*
 * Runs the session check and the sign-out against a fake cloud and compares three things after
 * each call: the endpoints the fake recorded, the tokens held in the session object, and auth.json
 * in a temporary folder. Tests provoke failures by revoking tokens at the fake, scripting its
 * replies or taking values out of the session, and must do so before the call under test. The
 * order of recorded calls is asserted too, so an extra or missing request fails a test even when
 * the outcome is right. No auth.json exists until a test writes one.
 */
#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "pelnara/base/file_io.hpp"
#include "pelnara/testing/cloud_test.hpp"
#include "pelnara/testing/temp_folder.hpp"
#include "pelnara_server/session.hpp"
#include "security/security.hpp"

using namespace pelnara;
using namespace pelnara::cloud;
using namespace pelnara::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class SessionTest : public CloudTest {
 protected:
  fs::path auth_file() const { return dir / "auth.json"; }
  // ASSERT_TRUE leaves this helper, not the calling test: a failed write is recorded and the test
  // body carries on.
  void write_sign_in_file() {
    ASSERT_TRUE(security::write_session_file(dir, security::sign_in_session_json(access, refresh), false));
  }
  // Keeps log order, so at(1) is the second request to that endpoint. With fewer requests at()
  // throws, which fails the test.
  std::vector<json> requests_to(const std::string& path) {
    std::vector<json> out;
    for (const auto& entry : fake->log())
      if (entry.at("path") == path) out.push_back(entry);
    return out;
  }

  // Must stay above dir, whose initialiser calls folder.path(); members are initialised in
  // declaration order.
  TempFolder folder;
  fs::path dir = folder.path();
};

}  // namespace

TEST_F(SessionTest, AcceptedSessionIsOneCallAndChangesNothing) {
  write_sign_in_file();
  const auto before = base::read_file(auth_file()).value();
  ASSERT_TRUE(check_session(session, dir));
  EXPECT_EQ(paths(), std::vector<std::string>{"verify-token"});
  EXPECT_EQ(session.access_token(), access);
  EXPECT_EQ(session.refresh_token(), refresh);
  EXPECT_EQ(base::read_file(auth_file()).value(), before);
}

TEST_F(SessionTest, ExpiredAccessTokenIsRenewedStoredAndVerifiedAgain) {
  write_sign_in_file();
  const auto old_file = json::parse(base::read_file(auth_file()).value());
  // The refresh token stays valid, so the first verification is refused but the renewal can
  // succeed.
  fake->post("revoke", {{"access", access}});

  auto checked = check_session(session, dir);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(paths(), (std::vector<std::string>{"verify-token", "token/refresh", "verify-token"}));

  const auto refresh_call = requests_to("token/refresh").at(0);
  EXPECT_EQ(refresh_call.at("userId"), "42");
  EXPECT_EQ(protection_headers(refresh_call),
            (std::vector<std::string>{"x-user-id", "x-app-signature", "x-encrypted-payload", "authorization"}));
  const json sent = refresh_call.at("request");
  EXPECT_EQ(sent.at("refresh"), refresh);
  // Text, not a number: json treats "42" and 42 as unequal.
  EXPECT_EQ(sent.at("user_id"), "42");
  EXPECT_EQ(sent.size(), 4u);  // refresh, user_id, nonce, ts

  const auto renewed = session.access_token().value();
  EXPECT_NE(renewed, access);
  EXPECT_EQ(session.refresh_token(), refresh) << "a refresh token in the reply is not taken";
  // The second verification has to carry the new token, not one read before the renewal.
  EXPECT_EQ(requests_to("verify-token").at(1).at("authorization"), "Bearer " + renewed);

  // The refresh form: at, locked, rt in that order, rt sealed anew.
  const auto text = base::read_file(auth_file()).value();
  // Plain json sorts its keys, and at, locked, rt is already alphabetical, so a wrong order in the
  // file would pass unnoticed.
  const auto file = nlohmann::ordered_json::parse(text);
  std::vector<std::string> members;
  for (const auto& item : file.items()) members.push_back(item.key());
  EXPECT_EQ(members, (std::vector<std::string>{"at", "locked", "rt"}));
  EXPECT_EQ(file.at("locked"), true);
  EXPECT_EQ(security::decrypt_local(file.at("at").get<std::string>()).value(), renewed);
  EXPECT_EQ(security::decrypt_local(file.at("rt").get<std::string>()).value(), refresh);
  // The token inside is the same as before, so different text shows it was sealed again and not
  // copied over.
  EXPECT_NE(file.at("rt").get<std::string>(), old_file.at("rt").get<std::string>());
  EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST_F(SessionTest, FailedRenewalsAndOtherErrors) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;  // exact, or the beginning when `prefix`
    bool prefix;
    // Endpoints in the order the fake must have seen them; an empty list means that no request
    // went out.
    std::vector<std::string> calls;
  };
  const std::vector<std::string> one{"verify-token"};
  const std::vector<std::string> two{"verify-token", "token/refresh"};
  const std::vector<Case> cases = {
      {"no refresh token stored",
       [this] {
         fake->post("revoke", {{"access", access}});
         session.set_refresh_token(std::nullopt);
       },
       "LOGIN_REQUIRED", false, one},
      {"refresh refused with 401",
       [this] {
         fake->post("revoke", {{"access", access}, {"refresh", refresh}});
       },
       "LOGIN_REQUIRED", false, two},
      {"empty refresh token is still sent, and refused",
       [this] {
         fake->post("revoke", {{"access", access}});
         // Empty text differs from std::nullopt: an absent token ends the check after one call, an
         // empty one still goes to token/refresh.
         session.set_refresh_token("");
       },
       "LOGIN_REQUIRED", false, two},
      {"refresh reply without access",
       [this] {
         fake->post("revoke", {{"access", access}});
         // The reply arrives as a result but has no access member, which counts as a failed
         // renewal.
         fake->script("token/refresh", json::array({{{"result", {{"token", "x"}}}}}));
       },
       "LOGIN_REQUIRED", false, two},
      {"refresh times out",
       [this] {
         fake->post("revoke", {{"access", access}});
         // The 3000 ms delay outlasts the 500 ms timeout given to check_session below.
         fake->script("token/refresh", json::array({{{"delayMs", 3000}}}));
       },
       "error sending request: operation timeout", true, two},
      {"verification signature mismatch is not renewed",
       [] {
         fake->script("verify-token", json::array({{{"fault", "upper-signature"}}}));
       },
       "Security Violation: Signature Mismatch", false, one},
      {"no public key",
       [this] { session.set_public_key(std::nullopt); },
       "Public Key not found. Please restart app.",
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each row fresh tokens and an empty call log. The pair has to stay balanced, because
    // gtest runs its own SetUp before the body and TearDown after it. The temporary folder is a
    // member and is shared by all rows.
    TearDown();
    SetUp();
    c.setup();
    auto checked = check_session(session, dir, {.timeout = std::chrono::milliseconds(500)});
    ASSERT_FALSE(checked);
    if (c.prefix) {
      EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
    } else {
      EXPECT_EQ(checked.error(), c.error);
    }
    EXPECT_EQ(paths(), c.calls);
    EXPECT_EQ(session.access_token(), access) << "the access token is kept";
    // No row writes auth.json, so a file here would mean that a failed check stored something.
    EXPECT_FALSE(fs::exists(auth_file()));
  }
  // The table shows that the call with an empty token is made; this run looks at its body, where
  // refresh is present and empty.
  TearDown();
  SetUp();
  fake->post("revoke", {{"access", access}});
  session.set_refresh_token("");
  (void)check_session(session, dir);
  EXPECT_EQ(requests_to("token/refresh").at(0).at("request").at("refresh"), "");
}

TEST_F(SessionTest, RenewalsAreBounded) {
  // Every renewal accepted, every verification refused.
  fake->sticky("verify-token", {{"status", 401}});
  auto checked = check_session(session, dir);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "LOGIN_REQUIRED");
  std::vector<std::string> expected{"verify-token"};
  // One verification, then a renewal and a verification per round: a limit of 1 would give
  // verify-token, token/refresh, verify-token.
  for (int i = 0; i < kMaxTokenRenewals; ++i) {
    expected.push_back("token/refresh");
    expected.push_back("verify-token");
  }
  EXPECT_EQ(paths(), expected);
}

TEST_F(SessionTest, SignOutRefusedKeepsEverything) {
  write_sign_in_file();
  fake->post("revoke", {{"access", access}});
  int exits = 0;
  // The exit action is a parameter, so the test can count it and keep running.
  auto out = logout_app(session, dir, [&](int) { ++exits; });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Server logout failed: LOGIN_REQUIRED");
  EXPECT_EQ(session.access_token(), access);
  EXPECT_EQ(session.refresh_token(), refresh);
  EXPECT_TRUE(fs::exists(auth_file()));
  EXPECT_EQ(exits, 0);

  session.set_public_key(std::nullopt);
  EXPECT_EQ(logout_app(session, dir, [&](int) { ++exits; }).error(),
            "Server logout failed: Public Key not found. Please restart app.");
  // Still one entry after two sign-outs: the first was refused without trying a renewal, although
  // the refresh token was valid, and the second stopped for want of a public key before sending.
  EXPECT_EQ(paths(), std::vector<std::string>{"logout_app"});
  EXPECT_TRUE(fs::exists(auth_file()));
  EXPECT_EQ(exits, 0);
}

TEST_F(SessionTest, SignOutAcceptedClearsDeletesAndExits) {
  write_sign_in_file();
  std::vector<int> exits;
  auto out = logout_app(session, dir, [&](int code) { exits.push_back(code); });
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({"message":"Logged out successfully"})");
  EXPECT_FALSE(session.access_token());
  EXPECT_FALSE(session.refresh_token());
  EXPECT_FALSE(fs::exists(auth_file()));
  EXPECT_EQ(exits, std::vector<int>{0});

  const auto entry = fake->log().at(0);
  EXPECT_EQ(entry.at("method"), "GET");
  EXPECT_EQ(entry.at("authorization"), "Bearer " + access);
  EXPECT_EQ(entry.at("request").size(), 2u);  // nonce and ts only

  // No token and no file: the call goes without Authorization, and the
  // program still ends.
  fake->reset();
  // Scripted because the call carries no token, and the fake would otherwise refuse it.
  fake->script("logout_app", json::array({{{"result", {{"ok", true}}}}}));
  auto again = logout_app(session, dir, [&](int code) { exits.push_back(code); });
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(fake->log().at(0).contains("authorization"));
  // The list runs on from the first sign-out, so the second added one exit with code 0.
  EXPECT_EQ(exits, (std::vector<int>{0, 0}));
}
