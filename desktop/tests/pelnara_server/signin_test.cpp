// Browser sign-in, the link hand-back and sign-out on the headless shell,
// against the stand-in cloud.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "pelnara/base/file_io.hpp"
#include "pelnara/testing/cloud_test.hpp"
#include "pelnara/testing/eventually.hpp"
#include "pelnara/testing/scoped_env.hpp"
#include "pelnara/testing/temp_folder.hpp"
#include "pelnara_server/commands.hpp"
#include "pelnara_server/logout_command.hpp"
#include "pelnara_server/session_adapter.hpp"
#include "pelnara_server/sign_in.hpp"
#include "program/startup.hpp"
#include "security/security.hpp"
#include "test_support.hpp"

namespace pelnara::testing {
namespace {

using namespace pelnara::cloud;
using pelnara::testing::CloudTest;
namespace fs = std::filesystem;

// A runtime folder of this process's own for the whole run, so that its
// applications never hand over to a running program's single-instance socket.
// Under /tmp whatever TMPDIR says: the socket's path must fit in sun_path.
class PrivateRuntimeDir : public ::testing::Environment {
 public:
  void SetUp() override {
    // The folder comes first, since the variable takes its path.
    dir_ = std::make_unique<TempFolder>("/tmp");
    env_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", dir_->str());
  }
  void TearDown() override {
    // Reverse order of SetUp, so the variable never names a folder that is already gone.
    env_.reset();
    dir_.reset();
  }

 private:
  std::unique_ptr<TempFolder> dir_;
  std::unique_ptr<ScopedEnv> env_;
};
// Registered during static initialisation, before the tests run. The constant just gives the call
// a place to happen; gtest takes ownership of the object and deletes it.
const auto* const kRuntimeDir = ::testing::AddGlobalTestEnvironment(new PrivateRuntimeDir);

dispatcher::Dispatcher session_commands() {
  dispatcher::Registry registry;
  cloud::register_commands(registry);
  return dispatcher::Dispatcher(std::move(registry));
}

// Where the sign-in page sends the browser: the Location of its redirect.
std::string follow_sign_in_page(const std::string& address) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Drops the body. The callback must report every byte as taken, or curl aborts the transfer; the
  // plus turns the lambda into the plain function pointer that a variadic call needs.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  std::string location;
  if (curl_easy_perform(curl) == CURLE_OK) {
    // The string belongs to the curl handle, so it is copied before the cleanup. A failed request
    // or a reply without a redirect yields an empty result, which callers catch by checking the
    // link's prefix.
    char* target = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
    if (target) location = target;
  }
  curl_easy_cleanup(curl);
  return location;
}

// Puts a headless application on top of the fake cloud. A sign-in can be followed through the
// pending state file, the tokens in the shared AppState, the sealed auth.json and the events sent
// to pages.
class SignInTest : public CloudTest {
 protected:
  void SetUp() override {
    // Has to run first: the public key set at the end comes from the fake.
    CloudTest::SetUp();
    auto built = shell::HeadlessApp::create(
        program::assemble({}, session_commands().handler(), cloud::single_instance_handler), fixture_context());
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
    // Success and error events go into one list, so comparing it with kSuccess also proves that no
    // error was sent, and the other way round.
    for (const char* name : {kLoginSuccessEvent, kLoginErrorEvent})
      app->listen(name, shell::EventTarget::any(), [this](const shell::Event& e) {
        events.push_back({e.name, e.payload});
      });
    state = app->state<app::AppState>();
    // Cloud requests fail with "Public Key not found" while this is unset.
    state->server_public_key.set(fake->public_key());
  }

  // Starts a sign-in with the system browser, a recorder here; answers the
  // address the browser was sent to.
  std::string start_sign_in_in_browser() {
    const auto log = appdata.root() / "opened.log";
    const auto recorder = appdata.root() / "opener";
    // The script appends its argument count and first argument, as in "1|address". The temporary
    // stream closes at the end of the statement, so the script is complete before it is run; Linux
    // refuses to execute a file still open for writing.
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << log.string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    ScopedEnv opener("PELNARA_OPENER", recorder.string());
    auto started = open_browser_login(*app);
    // ASSERT_TRUE returns without a value and would not compile in a function that returns a
    // string.
    EXPECT_TRUE(started) << started.error();
    auto line = base::read_file(log).value_or("");
    EXPECT_EQ(line.rfind("1|", 0), 0u) << "one argument: " << line;
    // Cuts the leading "1|" and the final newline: "1|abc\n" has 6 characters, of which the 3 from
    // index 2 are kept.
    return line.size() > 3 ? line.substr(2, line.size() - 3) : std::string();
  }
  // Calls the handler as a second launch would, then lets the application settle so that the
  // events have arrived before a test compares them.
  void second_start(std::vector<std::string> args) {
    single_instance_handler(*app, std::move(args), "/");
    app->settle();
  }
  fs::path auth_file() const { return appdata.app_folder() / security::kSessionFileName; }
  fs::path state_file() const { return appdata.app_folder() / kLoginStateFileName; }
  void write_pending(const std::string& value) {
    fs::create_directories(appdata.app_folder());
    ASSERT_TRUE(base::write_file_atomic(state_file(), value));
  }
  // Reads the tokens in memory through a new adapter over the shared state; auth.json is checked
  // separately.
  std::optional<std::string> stored_access() const { return AppStateSession(state).access_token(); }
  std::optional<std::string> stored_refresh() const { return AppStateSession(state).refresh_token(); }

  // Declared before app and therefore destroyed after it, so the folder outlives the application.
  TempAppData appdata;
  std::unique_ptr<shell::HeadlessApp> app;
  std::shared_ptr<app::AppState> state;
  std::vector<std::pair<std::string, shell::Json>> events;
};

shell::WindowOptions main_window() {
  shell::WindowOptions options;
  options.label = "main";
  return options;
}

using Events = std::vector<std::pair<std::string, shell::Json>>;
const Events kSuccess{{kLoginSuccessEvent, kLoginSuccessPayload}};
const Events kError{{kLoginErrorEvent, kLoginErrorPayload}};

// The whole path once: open the browser, follow the page's redirect, hand the link to a second
// start, then use the stored session.
TEST_F(SignInTest, RoundTripThroughTheSignInPageAndASecondStart) {
  const std::string address = start_sign_in_in_browser();
  const std::string pending = base::read_file(state_file()).value();
  // The address carries the very value kept on disk, which is what the returning link is matched
  // against.
  EXPECT_EQ(address, fake->base_url() + "/login/?source=desktop&state=" + pending);
  EXPECT_EQ(fs::status(state_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // rfind with position 0 can match at the start alone, which makes it a prefix test.
  ASSERT_EQ(pending.rfind("state_", 0), 0u);
  EXPECT_EQ(pending.size(), 19u);  // "state_" and 13 digits

  const std::string link = follow_sign_in_page(address);
  ASSERT_EQ(link.rfind("pelnara://auth/callback?", 0), 0u) << link;
  // Arguments after the link do not disturb the hand-back.
  second_start({"/usr/bin/pelnara_studio", link, "--ignored"});

  EXPECT_EQ(events, kSuccess);
  // A state serves for one sign-in; the replay below depends on the file being gone.
  EXPECT_FALSE(fs::exists(state_file()));
  const auto access = stored_access().value();
  const auto refresh = stored_refresh().value();
  EXPECT_FALSE(refresh.empty());

  // auth.json: the sign-in form, both tokens sealed under this machine's key.
  const auto text = base::read_file(auth_file()).value();
  const auto file = nlohmann::ordered_json::parse(text);
  std::vector<std::string> members;
  for (auto& [k, v] : file.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"at", "rt", "v"}));
  EXPECT_EQ(file.at("v"), "2.0_LOCKED");
  EXPECT_EQ(security::decrypt_local(file.at("at").get<std::string>()).value(), access);
  EXPECT_EQ(security::decrypt_local(file.at("rt").get<std::string>()).value(), refresh);
  // The access token must not appear in readable form anywhere in the file.
  EXPECT_EQ(text.find(access), std::string::npos);
  EXPECT_EQ(fs::status(auth_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The stored session is one the cloud accepts.
  AppStateSession session(state);
  // Builds the request from the tokens that the link put into the state, so it also shows they
  // were decoded intact.
  auto verified = cloud_request(session, std::nullopt, "verify-token", "POST");
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->at("user_id"), 42);

  // The same link again is a replay: refused, nothing changes.
  events.clear();
  second_start({"/usr/bin/pelnara_studio", link});
  EXPECT_EQ(events, kError);
  EXPECT_EQ(stored_access(), access);
  // Compares bytes, so even sealing the same tokens again would show.
  EXPECT_EQ(base::read_file(auth_file()).value(), text);
}

TEST_F(SignInTest, ForgedOrMismatchedStateIsRefusedAndStoresNothing) {
  struct Case {
    const char* what;
    std::optional<std::string> pending;  // nothing: no pending sign-in
    std::string link_state;
  };
  // Near misses next to plain absence: the second row differs in the last digit, the third in
  // letter case alone. An empty pending state counts as no match.
  const std::vector<Case> cases = {
      {"no sign-in pending", std::nullopt, "state_1700000000000"},
      {"other state", "state_1700000000000", "state_1700000000001"},
      {"letter case differs", "state_abc", "STATE_ABC"},
      {"empty pending state", "", "state_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    // Removing a file that does not exist is no error here, so the first row needs no special
    // case.
    fs::remove(state_file());
    if (c.pending) write_pending(*c.pending);
    second_start({"pelnara_studio", "pelnara://auth/callback?access=forged&state=" + c.link_state});
    // Refusal is announced to the page, unlike a start without a usable link, which passes in
    // silence.
    EXPECT_EQ(events, kError);
    EXPECT_FALSE(stored_access());
    EXPECT_FALSE(fs::exists(auth_file()));
    EXPECT_FALSE(fs::exists(state_file())) << "a check that reads the pending state consumes it";
  }
}

TEST_F(SignInTest, LinksAreDecodedAsFormData) {
  struct Case {
    const char* what;
    std::string pending, query;
    std::string access;
    std::optional<std::string> refresh;  // what refresh_token holds afterwards
  };
  // In the first row the later access wins: in a%2Bb+c%3D the %2B becomes a plus, the bare plus a
  // blank and %3D an equals sign, giving "a+b c=". In the third the link's state decodes to "
  // state_7 " and the stored one ends in a newline; both are trimmed before they are compared. The
  // empty pair in && is skipped, and refresh without a value reads as empty text. In the last, the
  // byte FF is no valid UTF-8 and turns into U+FFFD, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {"escapes, plus and repeated key", "state_7", "access=one&access=a%2Bb+c%3D&state=state_7&refresh=r%26s",
       "a+b c=", "r&s"},
      {"no refresh: the empty text", "state_7", "state=state_7&access=tok", "tok", ""},
      {"blanks around both states", "state_7\n", "access=tok&&state=+state_7+&refresh", "tok", ""},
      {"invalid UTF-8 replaced", "state_7", "access=%FFx&state=state_7", "\xEF\xBF\xBDx", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    // Each success consumes the pending state, so every row writes its own.
    write_pending(c.pending);
    second_start({"pelnara_studio", "https://other.example/anywhere?" + c.query});
    ASSERT_EQ(events, kSuccess);
    EXPECT_EQ(stored_access(), c.access);
    EXPECT_EQ(stored_refresh(), c.refresh);
    const auto file = shell::Json::parse(base::read_file(auth_file()).value());
    // A missing refresh token is stored as sealed empty text and not left out, so rt can be read
    // in every row.
    EXPECT_EQ(security::decrypt_local(file.at("rt").get<std::string>()).value(), c.refresh.value_or(""));
  }
}

TEST_F(SignInTest, SecondStartsThatCarryNoSignInLinkChangeNothing) {
  write_pending("state_7");
  // Too few arguments, text that is no absolute URL, or a link lacking access or state. In the
  // last row the link is complete but stands third, behind another argument.
  const std::vector<std::vector<std::string>> starts = {
      {},
      {"pelnara_studio"},
      {"pelnara_studio", "not a url"},
      {"pelnara_studio", "relative/path?access=a&state=state_7"},
      {"pelnara_studio", "pelnara://auth/callback?state=state_7"},  // no access
      {"pelnara_studio", "pelnara://auth/callback?access=a"},       // no state
      {"pelnara_studio", "--automation", "pelnara://auth/callback?access=a&state=state_7"},
  };
  // All rows share one pending state, so a single row that consumed it would fail the check at the
  // end.
  for (const auto& args : starts) second_start(args);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(stored_access());
  EXPECT_TRUE(fs::exists(state_file())) << "the pending state is still there";
}

TEST_F(SignInTest, DeepLinkEventTakesTheFirstUrlOrPassesTheEventOver) {
  write_pending("state_7");
  const std::string link = "pelnara://auth/callback?access=tok&state=state_7";
  // Passed over as a whole: not an array, empty, an element that is no URL.
  for (const auto& payload :
       {shell::Json("x"), shell::Json::array(), shell::Json::array({link, "no url"}), shell::Json::array({link, 5})}) {
    app->emit("deep-link://new-url", payload);
    app->settle();
  }
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(fs::exists(state_file()));

  subscribe_deep_link_listener(*app);
  // Both elements are URLs, so the array is accepted, and the first one supplies the token.
  app->emit("deep-link://new-url", shell::Json::array({link, "https://later.example/"}));
  app->settle();
  EXPECT_EQ(events, kSuccess);
  EXPECT_EQ(stored_access(), "tok");

  // The same sign-in handed over by a second start as well: handled once.
  second_start({"pelnara_studio", link});
  // The list was not cleared, so equality means the second hand-over added neither a success nor
  // an error. A link repeated by two second starts, as in the round trip, does give the error
  // event.
  EXPECT_EQ(events, kSuccess);
}

TEST_F(SignInTest, SignInRaisesTheMainWindow) {
  auto main = app->create_window(main_window());
  ASSERT_TRUE(main) << main.error();
  // Minimised first, and settled, so that the checks at the end see a change made by the sign-in
  // and not the window's initial state.
  ASSERT_TRUE((*main)->minimize());
  app->settle();
  write_pending("state_7");
  second_start({"pelnara_studio", "pelnara://auth/callback?access=tok&state=state_7"});
  EXPECT_EQ(events, kSuccess);
  const auto window = app->window_state("main").value();
  EXPECT_FALSE(window.minimized);
  EXPECT_TRUE(window.focused);
}

TEST_F(SignInTest, BrowserThatCannotBeOpenedKeepsThePendingState) {
  ScopedEnv opener("PELNARA_OPENER", "/bin/false");
  auto started = open_browser_login(*app);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Could not open browser: /bin/false failed with exit status 1");
  // The state is written before the opener runs and outlives its failure.
  EXPECT_TRUE(fs::exists(state_file()));
}

// An opener that stays in the foreground, as xdg-open does when it starts
// the browser itself: it ends when the test lets it (or gives up after 8 s).
TEST_F(SignInTest, ForegroundOpenerLeavesTheMainLoopToTheHandBack) {
  app->start();
  ASSERT_TRUE(app->create_window(main_window()));
  const auto log = appdata.root() / "opened.log";
  const auto release = appdata.root() / "browser-closed";
  const auto opener = appdata.root() / "opener";
  // Notes the address at once, then polls for the release file: 160 rounds of 0.05 s make 8 s.
  // That is far above the 2 s allowed below, so a main loop that waited for the opener would be
  // caught.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n"
                        << "i=0; while [ ! -e '" << release.string()
                        << "' ] && [ $i -lt 160 ]; do sleep 0.05; i=$((i+1)); done\n";
  fs::permissions(opener, fs::perms::owner_all);
  ScopedEnv opener_env("PELNARA_OPENER", opener.string());

  const auto before = std::chrono::steady_clock::now();
  app->page_message("main", call(1, "open_browser_login"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2))
      << "the main loop waited for the opener";

  std::string address;
  // The opener runs beside the main loop, so its log may not exist yet. A failed read counts as
  // empty and is tried again.
  ASSERT_TRUE(eventually(
      [&] {
        address = base::read_file(log).value_or("");
        return !address.empty();
      },
      std::chrono::seconds(5)))
      << "the opener was not started";
  // Drops the newline that the script's printf adds.
  address.pop_back();
  const std::string link = follow_sign_in_page(address);
  ASSERT_EQ(link.rfind("pelnara://auth/callback?", 0), 0u) << link;
  // The hand-back, on the main loop, while the browser is still open.
  single_instance_handler(*app, {"pelnara_studio", link}, "/");
  // Checked without settling: the state is consumed and the token stored within the handler call
  // itself.
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_TRUE(stored_access());
  EXPECT_TRUE(replies(*app, "main").empty()) << "answered before the opener ended";

  // Ends the script's loop, which looks for the file's existence and not its content. It has to
  // come before settle, which then brings in the opener's result.
  std::ofstream(release).put('x');
  app->settle();
  EXPECT_EQ(events, kSuccess);
  const auto answers = replies(*app, "main");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  // The command has no result value, so a successful answer carries JSON null.
  EXPECT_EQ(answers[0].value, nullptr);
}

TEST_F(SignInTest, OpenerFailuresAnswerThePage) {
  app->start();
  ASSERT_TRUE(app->create_window(main_window()));
  // Two ways to fail: a program that cannot be started reports the system's error, one that starts
  // and fails reports its exit status.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/nonexistent/opener",
       "Could not open browser: cannot start /nonexistent/opener: No such file or directory (os error 2)"},
      {"/bin/false", "Could not open browser: /bin/false failed with exit status 1"},
  };
  // Serves as call number and as expected count: replies pile up over the rows, so there is 1
  // after the first and 2 after the second.
  std::uint64_t id = 0;
  for (const auto& [program, text] : cases) {
    SCOPED_TRACE(program);
    {
      // Settling inside this scope keeps the variable set until the opener has been started and
      // has answered.
      ScopedEnv opener("PELNARA_OPENER", program);
      app->page_message("main", call(++id, "open_browser_login"));
      app->settle();
    }
    const auto answers = replies(*app, "main");
    ASSERT_EQ(answers.size(), id);
    EXPECT_FALSE(answers.back().ok);
    EXPECT_EQ(answers.back().value, text);
  }
}

// Begins signed in, with the same tokens in memory and in auth.json, so a sign-out has something
// to clear in both places.
class SignOutTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    // The adapter writes through to the shared state, so the tokens remain after it goes out of
    // scope.
    AppStateSession session(state);
    session.set_access_token(access);
    session.set_refresh_token(refresh);
    ASSERT_TRUE(
        security::write_session_file(appdata.app_folder(), security::sign_in_session_json(access, refresh), true));
  }
};

TEST_F(SignOutTest, RefusedSignOutKeepsTheSessionAndTheProgram) {
  fake->script("logout_app", shell::Json::array({{{"status", 401}}}));
  const auto before = base::read_file(auth_file()).value();
  auto out = logout_command(*app);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Server logout failed: LOGIN_REQUIRED");
  EXPECT_EQ(base::read_file(auth_file()).value(), before);
  EXPECT_EQ(stored_access(), access);
  EXPECT_EQ(stored_refresh(), refresh);
  // Gives a wrongly requested exit time to show up before the check.
  app->settle();
  EXPECT_FALSE(app->exit_requested());
}

// Nothing is scripted here: the fake accepts the fixture's own access token.
TEST_F(SignOutTest, AcceptedSignOutForgetsTheSessionAndEndsTheProgram) {
  auto out = logout_command(*app);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({"message":"Logged out successfully"})");
  EXPECT_FALSE(fs::exists(auth_file()));
  EXPECT_FALSE(state->access_token.get());
  EXPECT_FALSE(state->refresh_token.get());
  app->settle();
  // Read after settling, since the exit is a request to the application and the command itself
  // returns to its caller.
  EXPECT_TRUE(app->exit_requested());
  EXPECT_EQ(app->exit_code(), 0);
}

// Both commands as a page calls them, through the dispatcher.
TEST_F(SignOutTest, CommandsAnswerPagesThroughTheDispatcher) {
  // No session in memory: the service refuses the sign-out.
  state->access_token.set(std::nullopt);
  auto& page_app = *app;
  page_app.start();  // commands are served once the event loop is ready
  ASSERT_TRUE(page_app.create_window(main_window()));

  {
    // /bin/true exits with 0, so opening succeeds without a browser and the pending state is left
    // waiting.
    ScopedEnv opener("PELNARA_OPENER", "/bin/true");
    page_app.page_message("main", call(1, "open_browser_login"));
    page_app.settle();
  }
  page_app.page_message("main", call(2, "logout_app"));
  page_app.settle();

  const auto answers = replies(page_app, "main");
  // Answers come in call order here, as the first command was settled before the second was sent.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].value, nullptr);
  EXPECT_FALSE(answers[1].ok);
  EXPECT_EQ(answers[1].value, "Server logout failed: LOGIN_REQUIRED");
  // The refused sign-out leaves both files alone: the pending state from the first command and
  // auth.json, which still holds the session although the access token was taken out of memory.
  EXPECT_TRUE(fs::exists(state_file()));
  EXPECT_TRUE(fs::exists(auth_file()));
  EXPECT_FALSE(page_app.exit_requested());
}

}  // namespace
}  // namespace pelnara::testing
