#include "common/project_commands.hpp"

#include "app/state.hpp"
#include "pelnara/base/console.hpp"
#include "pelnara/base/url.hpp"
#include "pelnara/shell/plugins.hpp"
#include "pelnara_server/cloud_client.hpp"
#include "pelnara_server/session_adapter.hpp"
#include "py_bridge/engine_client.hpp"

namespace pelnara::common {

using nlohmann::json;

namespace {

std::optional<std::string> text_member(const json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const app::AppState& app_state(shell::App& app) { return *app.state<app::AppState>(); }

void wake_sync_worker(shell::App& app) { app.state<app::SyncTrigger>()->notifier->notify_one(); }

// The cloud's "create-bucket/" call, shared by create and update: its reply
// when the cloud accepted the project, otherwise the reply's message or
// `refused`.
Result<json> accepted_bucket(shell::App& app, const json& payload, const char* refused) {
  const cloud::AppStateSession session(app.state<app::AppState>());
  auto reply = cloud::cloud_request(session, payload, kBucketPath, "POST");
  if (!reply) return fail(reply.error());
  if (text_member(*reply, "status").value_or("error") != "success")
    return fail(text_member(*reply, "message").value_or(refused));
  return reply;
}

// Only a web page goes to the browser: another scheme could start any
// program the desktop has registered for it.
Result<void> open_check_page(const std::string& address, const BrowserOpener& open) {
  const auto scheme = base::url_scheme(address);
  if (!scheme) return fail("Refused to open the project page: it has no http or https scheme");
  if (*scheme != "http" && *scheme != "https")
    return fail("Refused to open the project page: scheme \"" + *scheme + "\" is not http or https");
  return open(address);
}

}  // namespace

BrowserOpener system_browser(shell::App& app) {
  return [&app](const std::string& address) { return shell::open_url(app, address); };
}

Result<json> db_get_projects(shell::App& app) {
  const auto token = py_bridge::read_session_token(app_state(app));
  wake_sync_worker(app);
  return py_bridge::engine_request(app_state(app), "get-projects", "GET", std::nullopt, token);
}

Result<json> db_create_project(shell::App& app, const json& payload, const BrowserOpener& open) {
  auto reply = accepted_bucket(app, payload, kCreateRefused);
  if (!reply) return fail(reply.error());
  // The cloud has the project now, so from here nothing fails the create: a
  // failure would keep the form open and the next Create would make a second
  // cloud project. What went wrong travels in the answer instead.
  std::optional<std::string> page_error;
  if (auto page = text_member(*reply, "check_url")) {
    if (auto opened = open_check_page(*page, open); !opened) page_error = opened.error();
  }
  auto stored = py_bridge::engine_request(app_state(app), "create-project", "POST", payload, std::nullopt);
  // An Engine that could not be reached answers as one that refused the row.
  json answer = stored ? std::move(*stored) : json{{"status", "error"}, {"message", stored.error()}};
  if (page_error) {
    if (!answer.is_object()) answer = json{{"status", "success"}};
    answer["page_error"] = *page_error;
  }
  return answer;
}

Result<json> db_update_project(shell::App& app, const json& payload) {
  auto reply = accepted_bucket(app, payload, kUpdateRefused);
  if (!reply) return fail(reply.error());
  return py_bridge::engine_request(app_state(app), "update-project", "POST", payload, std::nullopt);
}

Result<json> db_delete_project(shell::App& app, const json& payload) {
  const cloud::AppStateSession session(app.state<app::AppState>());
  auto reply = cloud::cloud_request(session, payload, kDeletePath, "POST");
  if (!reply) return fail(reply.error());
  // The local delete goes ahead whatever the cloud said.
  base::console::out_printable("server response " + text_member(*reply, "status").value_or("error"));
  return py_bridge::engine_request(app_state(app), "delete-project", "POST", payload, std::nullopt);
}

Result<json> start_cloud_sync(shell::App& app, const json& payload) {
  // The Engine's upload job hands this token to the cloud's presign call.
  const auto token = py_bridge::read_session_token(app_state(app));
  return py_bridge::engine_request(app_state(app), "start-sync", "POST", payload, token);
}

Result<json> get_sync_status(shell::App& app, const std::string& project_id) {
  auto reply =
      py_bridge::engine_request(app_state(app), "sync-status", "POST", json{{"project_id", project_id}}, std::nullopt);
  // Rows the upload job has written since are reported without waiting.
  if (reply) wake_sync_worker(app);
  return reply;
}

}  // namespace pelnara::common
