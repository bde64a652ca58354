/*
 * Asks the cloud under the stored session and builds the photo address. The user's number in that
 * address comes from the stored access token, not from a cloud reply.
 */
#include "common/cloud_info.hpp"

#include <charconv>
#include <cstdio>

#include "app/state.hpp"
#include "pelnara/base/url.hpp"
#include "pelnara_server/cloud_client.hpp"
#include "pelnara_server/cloud_host.hpp"
#include "pelnara_server/session_adapter.hpp"
#include "py_bridge/engine_client.hpp"

namespace pelnara::common {

std::string qr_code_path(std::string_view project_id) { return "get-qr/" + base::escape_path_segment(project_id); }

Result<nlohmann::json> cloud_lookup(shell::App& app, std::string_view path) {
  const cloud::AppStateSession session(app.state<app::AppState>());
  return cloud::cloud_request(session, std::nullopt, path, "GET");
}

std::uint32_t signed_in_user_number(shell::App& app) {
  const auto token = py_bridge::read_session_token(*app.state<app::AppState>()).value_or("");
  const std::string id = cloud::user_id_from_token(token);
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), number);
  // from_chars stops at the first character that is no digit, so the end check turns "12a" into 0;
  // an empty id or one above 4294967295 sets the error.
  if (error != std::errc() || end != id.data() + id.size()) return 0;
  return number;
}

std::string photo_base_url(std::string_view storage_host, std::uint32_t user_number) {
  char folder[16];
  // The width pads but never cuts: 7 gives Ai0007, 123456 gives Ai123456. The longest,
  // Ai4294967295, needs 13 bytes with its terminator.
  std::snprintf(folder, sizeof folder, "Ai%04u", static_cast<unsigned>(user_number));
  return std::string(storage_host) + "/PhotoSelection/" + folder + "/";
}

Result<std::string> get_base_url(shell::App& app) {
  auto host = cloud::storage_host();
  if (!host) return fail(host.error());
  return photo_base_url(*host, signed_in_user_number(app));
}

}  // namespace pelnara::common
