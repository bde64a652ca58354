/*
 * Starts a browser sign-in and takes back its tokens. open_browser_login leaves a state text in a
 * file and puts the same text into the page address; later a link arrives through
 * single_instance_handler or deep_link_listener, and both lead to handle_login_url. There
 * check_and_store compares the link's state with the file, stores the tokens and reports an
 * Outcome, which decides the event sent to the pages. The last completed sign-in is process-wide
 * and guarded by sign_in_mutex.
 */
#include "pelnara_server/sign_in.hpp"

#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "pelnara/base/file_io.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara/base/text.hpp"
#include "pelnara/shell/plugins.hpp"
#include "pelnara_server/cloud_host.hpp"
#include "pelnara_server/session_adapter.hpp"
#include "security/security.hpp"

namespace pelnara::cloud {

namespace fs = std::filesystem;

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// Parses an absolute URL of any scheme; the query is empty when absent.
struct ParsedUrl {
  std::string normalised;
  std::string query;
};

std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  // The view need not end in a null byte, which curl_url_set expects, so it works on an owned
  // copy.
  const std::string owned(text);
  // Any scheme (the program's own included); nothing guessed or defaulted,
  // so a relative or bare text is refused.
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) !=
      CURLUE_OK)
    return std::nullopt;
  ParsedUrl parsed;
  char* raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  parsed.normalised = CurlText(raw).get();
  // The temporary CurlText has already freed the first text, so the pointer is cleared before it
  // is used again.
  raw = nullptr;
  // Without CURLU_URLDECODE the query stays escaped, so login_link_query can split it before
  // decoding; "a=x%26y" would otherwise fall into two pairs.
  if (curl_url_get(handle.get(), CURLUPART_QUERY, &raw, 0) == CURLUE_OK && raw != nullptr)
    parsed.query = CurlText(raw).get();
  return parsed;
}

// One name or value of form data: "+" is a blank, "%XY" a byte; a "%" that
// does not start an escape stays as it is.
std::string form_decode(std::string_view part) {
  // Bytes are gathered first and treated as UTF-8 only at the end, since one character may take
  // several escapes: "%C3%A9" gives the two bytes of one letter.
  std::string bytes;
  bytes.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < part.size() && base::hex_value(part[i + 1]) >= 0 &&
               base::hex_value(part[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A; the loop then skips the two digits.
      bytes.push_back(static_cast<char>(base::hex_value(part[i + 1]) * 16 + base::hex_value(part[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return base::utf8_lossy(bytes);
}

// The sign-in last completed, so that the same link arriving over the other
// road is not taken for a replay. Tied to the application's state, which
// lives as long as the application does.
struct LastSignIn {
  std::weak_ptr<app::AppState> owner;
  std::string link;
  LinkRoad road = LinkRoad::SecondStart;
};

std::mutex& sign_in_mutex() {
  static std::mutex mutex;
  return mutex;
}
LastSignIn& last_sign_in() {
  static LastSignIn last;
  return last;
}

enum class Outcome { Ignored, Refused, SignedIn };

Outcome check_and_store(shell::App& app, std::string_view link, LinkRoad road) {
  const auto parsed = parse_absolute_url(link);
  if (!parsed) return Outcome::Ignored;
  const auto query = login_link_query(link);
  const auto access = query->find("access");
  const auto state = query->find("state");
  if (access == query->end() || state == query->end()) return Outcome::Ignored;

  const auto app_state = app.state<app::AppState>();
  const auto& last = last_sign_in();
  // This must come before the state file is read: the first copy of the link has used the file up,
  // so the second would be refused and an error would follow the success. A repeat over the same
  // road gets no such pass and goes on to the state check.
  if (last.owner.lock() == app_state && last.road != road && last.link == parsed->normalised)
    return Outcome::Ignored;

  const auto dir = app.app_data_dir();
  if (!dir) return Outcome::Refused;
  const fs::path state_file = *dir / kLoginStateFileName;
  auto pending = base::read_file(state_file);
  std::error_code ignored;
  fs::remove(state_file, ignored);  // a pending state is good for one hand-back, whatever its outcome
  if (!pending || !base::utf8_validate(*pending)) return Outcome::Refused;
  if (base::trim_ascii(*pending) != base::trim_ascii(state->second)) return Outcome::Refused;

  const auto refresh_it = query->find("refresh");
  const std::string refresh = refresh_it == query->end() ? std::string() : refresh_it->second;
  AppStateSession session(app_state);
  session.set_access_token(access->second);
  session.set_refresh_token(refresh);

  // A failed write leaves the session in memory for this run only.
  if (const auto folder = app.app_data_dir()) {
    (void)security::write_session_file(*folder, security::sign_in_session_json(access->second, refresh), true);
  }
  // Set only after a completed sign-in, so a refused link is not passed over as a duplicate later.
  last_sign_in() = LastSignIn{app_state, parsed->normalised, road};
  return Outcome::SignedIn;
}

}  // namespace

std::string make_login_state(std::chrono::system_clock::time_point now) {
  // A time 1.5 seconds after the epoch gives "state_1500".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return "state_" + std::to_string(millis);
}

std::string sign_in_page_address(std::string_view cloud_host, std::string_view state) {
  return std::string(cloud_host) + "/login/?source=desktop&state=" + std::string(state);
}

Result<void> open_browser_login(shell::App& app, const BrowserOpener& open) {
  const std::string state = make_login_state(std::chrono::system_clock::now());
  // Written before the browser opens, because the hand-back is compared with this file. Without a
  // data folder the page still opens, but check_and_store refuses a link while the folder is not
  // known.
  if (const auto dir = app.app_data_dir()) {
    std::error_code ignored;
    fs::create_directories(*dir, ignored);
    base::AtomicWriteOptions options;
    options.mode = 0600;
    (void)base::write_file_atomic(*dir / kLoginStateFileName, state, options);
  }
  const auto host = cloud_host();
  if (!host) return fail(kCouldNotOpenBrowser + host.error());
  auto opened = open(sign_in_page_address(*host, state));
  if (!opened) return fail(kCouldNotOpenBrowser + opened.error());
  return {};
}

Result<void> open_browser_login(shell::App& app) {
  return open_browser_login(app, [&app](const std::string& address) { return shell::open_url(app, address); });
}

std::optional<std::string> normalise_absolute_url(std::string_view text) {
  auto parsed = parse_absolute_url(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed->normalised);
}

std::optional<std::map<std::string, std::string>> login_link_query(std::string_view link) {
  const auto parsed = parse_absolute_url(link);
  if (!parsed) return std::nullopt;
  std::map<std::string, std::string> pairs;
  std::string_view rest = parsed->query;
  // Each round cuts one pair off the front. "a=1&&b&c=x=y" gives a the text "1", b an empty text
  // and c the text "x=y", as only the first "=" divides.
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    pairs[name] = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return pairs;
}

void handle_login_url(shell::App& app, std::string_view link, LinkRoad road) {
  Outcome outcome;
  {
    // Held for the check and the storing only; the events go out after the lock is released, so a
    // listener that leads back here does not meet a mutex held by its own thread.
    std::lock_guard lock(sign_in_mutex());
    outcome = check_and_store(app, link, road);
  }
  if (outcome == Outcome::Refused) {
    app.emit(kLoginErrorEvent, shell::Json(kLoginErrorPayload));
    return;
  }
  if (outcome != Outcome::SignedIn) return;
  app.emit(kLoginSuccessEvent, shell::Json(kLoginSuccessPayload));
  if (auto main = app.window("main")) {
    (void)main->unminimize();
    (void)main->set_focus();
  }
}

void single_instance_handler(shell::App& app, std::vector<std::string> args, std::string /*cwd*/) {
  if (args.size() >= 2) handle_login_url(app, args[1], LinkRoad::SecondStart);
}

void deep_link_listener(shell::App& app, const shell::Event& event) {
  if (!event.payload.is_array() || event.payload.empty()) return;
  std::optional<std::string> first;
  // The whole array is checked before anything is done, so one element that is not an absolute URL
  // drops even a good first one. The array is not empty, so first is set after the loop.
  for (const auto& element : event.payload) {
    if (!element.is_string()) return;
    auto url = normalise_absolute_url(element.get<std::string>());
    if (!url) return;
    if (!first) first = std::move(url);
  }
  handle_login_url(app, *first, LinkRoad::DeepLinkEvent);
}

std::uint64_t subscribe_deep_link_listener(shell::App& app) {
  // The listener keeps a reference to app, so app must outlive the subscription.
  return app.listen(shell::kDeepLinkEvent, shell::EventTarget::any(),
                    [&app](const shell::Event& event) { deep_link_listener(app, event); });
}

}  // namespace pelnara::cloud
