// Browser sign-in: the pending state on disk, the sign-in page in the
// system browser, and the hand-back of the tokens through a link of the
// program's scheme (a second start's argument, or the deep-link event).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelnara/base/result.hpp"
#include "pelnara/shell/app.hpp"

namespace pelnara::cloud {

inline constexpr const char* kLoginStateFileName = "login_state.temp";
inline constexpr const char* kLoginSuccessEvent = "deep-link-login-success";
inline constexpr const char* kLoginErrorEvent = "login-error";
inline constexpr const char* kLoginSuccessPayload = "verified";
inline constexpr const char* kLoginErrorPayload = "Unauthorized login source.";
inline constexpr const char* kCouldNotOpenBrowser = "Could not open browser: ";

// "state_" and the milliseconds since the Unix epoch.
std::string make_login_state(std::chrono::system_clock::time_point now);
// <cloud host>/login/?source=desktop&state=<state>; the host carries its scheme.
std::string sign_in_page_address(std::string_view cloud_host, std::string_view state);

// Opens a web address in the system browser (the opener plug-in in the
// program, a recorder in tests).
using BrowserOpener = std::function<Result<void>(const std::string& address)>;

// Records a fresh pending state in login_state.temp (private, replaced
// atomically; a failure to write is ignored) and opens the sign-in page
// with it. Fails with "Could not open browser: " and the opener's text.
Result<void> open_browser_login(shell::App& app, const BrowserOpener& open);
// The same with the system browser, within the capability's opener scope.
Result<void> open_browser_login(shell::App& app);

// An absolute URL in its normalised form, or nothing when the text is not one.
std::optional<std::string> normalise_absolute_url(std::string_view text);
// The query of an absolute URL decoded as form data ("+" is a blank, percent
// escapes decoded, invalid UTF-8 replaced, empty pairs skipped, the last of
// a repeated key counts); nothing when the text is not an absolute URL.
std::optional<std::map<std::string, std::string>> login_link_query(std::string_view link);

// How a link reached the program. The platform may hand one sign-in over
// both roads; the copy on the second road is passed over.
enum class LinkRoad { SecondStart, DeepLinkEvent };

// Checks the link's state against the pending one (consuming it), stores the
// tokens in AppState and sealed in auth.json, and tells the pages with
// "deep-link-login-success" or "login-error". A text that is not an absolute
// URL, or a link without `access` and `state`, is ignored. Sign-ins are
// handled one at a time.
void handle_login_url(shell::App& app, std::string_view link, LinkRoad road);

// The single-instance plug-in's callback: the second start's first argument
// after the program's own path, when there is one, is taken as a link.
void single_instance_handler(shell::App& app, std::vector<std::string> args, std::string cwd);

// The handler of "deep-link://new-url": a JSON array of absolute URLs, the
// first of which is taken; anything else passes the event over as a whole.
void deep_link_listener(shell::App& app, const shell::Event& event);
// Subscribes deep_link_listener for the whole application.
std::uint64_t subscribe_deep_link_listener(shell::App& app);

}  // namespace pelnara::cloud
