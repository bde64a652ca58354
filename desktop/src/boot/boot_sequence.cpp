/*
 * Takes the program from the splash page to its main window in fixed stages and stops at the first
 * that fails. The Engine's port and an access token are required before any cloud stage runs, and
 * the stages share their results through AppState. Cloud helpers return raw error texts, which
 * classify_boot_error turns into a code for the page and also reports from a background task.
 * Progress goes to the calling window, which is closed last.
 */
#include "boot/boot_sequence.hpp"

#include <algorithm>
#include <cctype>

#include "boot/main_window.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara_server/session.hpp"
#include "pelnara_server/session_adapter.hpp"
#include "security/security.hpp"
#include "windows/secondary_windows.hpp"

namespace pelnara::boot {

namespace {

using Json = nlohmann::json;

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

}  // namespace

// The first match wins, so the order decides mixed texts: "Connection failed: 503" contains
// "connect" and gives the internet code, not SERVER_DOWN. A text that matches nothing keeps its
// wording behind the step, as in "KEY_SYNC_ERR: RSA Key missing".
std::string boot_error_code(std::string_view step, std::string_view error) {
  if (error == cloud::kLoginRequired) return cloud::kLoginRequired;
  std::string lower(error);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (contains_any(lower, {"connect", "timeout", "dns", "network unreachable"})) {
    return "INTERNET_ISSUE_OR_SERVER_NOT_RESPONDING";
  }
  if (contains_any(lower, {"500", "502", "503", "server error"})) return "SERVER_DOWN";
  return std::string(step) + "_ERR: " + std::string(error);
}

std::string classify_boot_error(shell::App& app, std::string_view step, std::string_view error,
                                const cloud::CloudRequestOptions& cloud) {
  return report_boot_error(app, step, boot_error_code(step, error), cloud);
}

std::string report_boot_error(shell::App& app, std::string_view step, std::string_view code,
                              const cloud::CloudRequestOptions& cloud) {
  // Parses without exceptions: a code that is itself JSON is nested as a value, and any other text
  // is stored as a string.
  Json parsed = Json::parse(code, nullptr, false);
  Json record{{"error", parsed.is_discarded() ? Json(std::string(code)) : parsed}, {"step", std::string(step)}};
  auto state = app.state<app::AppState>();
  // The task holds its own state handle, record and copy of the options, so it can outlast this
  // call and the views passed to it.
  app.spawn_blocking([state, record = std::move(record), cloud] {
    cloud::AppStateSession session(state);
    (void)cloud::cloud_request(session, record, "report-client-error/", "POST", cloud);
  });
  return std::string(code);
}

void emit_boot_progress(shell::App& app, const std::string& window_label, const std::string& message,
                        std::uint8_t percent) {
  app.emit_to(window_label, kProgressEvent, Json{{"message", message}, {"percent", percent}});
}

Result<void> fetch_server_public_key(const std::shared_ptr<app::AppState>& state,
                                     const cloud::CloudRequestOptions& cloud) {
  cloud::AppStateSession session(state);
  const std::string token = session.access_token().value_or(std::string());
  const std::string user_id = cloud::user_id_from_token(token);
  // A token that yields no user id ends the step here, before a request is sent.
  if (user_id == "anonymous") return fail(cloud::kLoginRequired);
  auto reply = cloud::cloud_request(session, std::nullopt, "get-my-key?uid=" + user_id, "GET", cloud);
  if (!reply) return fail(reply.error());
  // The checks must precede the read: get<std::string> throws on another type, and indexing an
  // absent key would insert a null.
  if (!reply->is_object() || !reply->contains("key") || !(*reply)["key"].is_string()) {
    return fail("RSA Key missing");
  }
  state->server_public_key.set((*reply)["key"].get<std::string>());
  return {};
}

Result<void> sync_cloud_assets(const std::shared_ptr<app::AppState>& state, const cloud::CloudRequestOptions& cloud) {
  cloud::AppStateSession session(state);
  auto reply = cloud::cloud_request(session, std::nullopt, "get-available-sizes", "POST", cloud);
  if (!reply) return fail(reply.error());
  const bool object = reply->is_object();
  // A reply without "data" is cached whole, so {"data": [1]} and a bare [1] both store [1].
  state->cached_sizes.set(object && reply->contains("data") ? (*reply)["data"] : *reply);
  // Without a profile in the reply, the one stored earlier stays.
  if (object && reply->contains("user_profile")) state->user_profile.set((*reply)["user_profile"]);
  return {};
}

Result<Json> run_boot_sequence(shell::App& app, const std::string& window_label, const BootOptions& options) {
  auto state = app.state<app::AppState>();
  const auto& cloud = options.cloud;

  emit_boot_progress(app, window_label, "Initializing AI Engine...", 10);
  bool linked = false;
  // At most 150 checks with a 100 ms pause after each miss, about 15 seconds in all; a port that
  // is found ends the loop without another pause.
  for (int check = 0; check < kEngineChecks && !linked; ++check) {
    linked = state->engine_port.get() != 0;
    if (!linked) options.clock.sleep(kEngineCheckPause);
  }
  if (!linked) return fail(report_boot_error(app, kStepEngine, kEngineTimeout, cloud));

  emit_boot_progress(app, window_label, "Authenticating Session...", 30);
  // This stop is answered without a report to the cloud, unlike the failures of the other stages.
  if (!state->access_token.get()) return fail(cloud::kLoginRequired);

  emit_boot_progress(app, window_label, "Syncing Security Keys...", 45);
  if (auto r = fetch_server_public_key(state, cloud); !r) {
    return fail(classify_boot_error(app, kStepKey, r.error(), cloud));
  }

  emit_boot_progress(app, window_label, "Verifying Cloud Access...", 60);
  {
    cloud::AppStateSession session(state);
    if (auto r = cloud::check_session(session, app.app_data_dir(), cloud); !r) {
      return fail(classify_boot_error(app, kStepSession, r.error(), cloud));
    }
  }

  emit_boot_progress(app, window_label, "Loading Cloud Assets...", 95);
  if (auto r = sync_cloud_assets(state, cloud); !r) {
    return fail(classify_boot_error(app, kStepAssets, r.error(), cloud));
  }

  emit_boot_progress(app, window_label, "System Ready", 100);
  options.clock.sleep(kReadyPause);

  auto window = app.create_window(main_window_options(app.context().config.version));
  if (!window) {
    return fail(report_boot_error(app, kStepWindow, "MAIN_WINDOW_BUILD_ERR: " + window.error(), cloud));
  }
  // Evaluated once, not as an initialisation script: the page loads
  // bridge.js itself on reload.
  windows::evaluate_bridge(app, **window);
  // Comes before show because the window is built hidden; otherwise it would appear at its first
  // size and position and then jump.
  place_main_window(app, *window);
  (void)(*window)->show();
  // Closed only now, so that after a failed build the calling page is still there to receive the
  // error. A caller that is already gone is skipped.
  if (auto caller = app.window(window_label)) (void)caller->close();
  return Json(nullptr);
}

}  // namespace pelnara::boot
