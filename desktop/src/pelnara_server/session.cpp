/*
 * Checks, renews and ends a session through cloud_request, touching the tokens only through the
 * CloudSession it is given. check_session alternates between verifying and renew_access_token,
 * while logout_app makes one call and then takes the local session apart. Memory is changed before
 * auth.json, and a failure to write or delete that file is not reported.
 */
#include "pelnara_server/session.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"
#include "pelnara/base/text.hpp"
#include "security/security.hpp"

namespace pelnara::cloud {

using nlohmann::json;

namespace {

// One renewal; answers the new access token.
Result<std::string> renew_access_token(CloudSession& session, const std::optional<std::filesystem::path>& app_data_dir,
                                       const CloudRequestOptions& options) {
  const std::optional<std::string> refresh = session.refresh_token();
  if (!refresh) return fail(kLoginRequired);
  // The renewal names the user by the id taken from the old access token; with none held, an empty
  // text is parsed instead.
  const std::string user_id = user_id_from_token(session.access_token().value_or(""));

  auto reply = cloud_request(session, json{{"refresh", *refresh}, {"user_id", user_id}}, "token/refresh", "POST",
                             options);
  if (!reply) return fail(reply.error());
  auto access = reply->is_object() ? reply->find("access") : reply->end();
  // A successful reply without a text "access" counts as a rejected session: {"access": 5} ends in
  // LOGIN_REQUIRED, and the old token stays in place.
  if (!reply->is_object() || access == reply->end() || !access->is_string()) return fail(kLoginRequired);
  std::string token = access->get<std::string>();

  session.set_access_token(token);
  if (app_data_dir) {
    // A failed write keeps the new token for this run only.
    const std::string held_refresh = session.refresh_token().value_or("");
    (void)security::write_session_file(*app_data_dir, security::refreshed_session_json(token, held_refresh),
                                       /*create_folder=*/false);
  }
  return token;
}

}  // namespace

Result<void> check_session(CloudSession& session, const std::optional<std::filesystem::path>& app_data_dir,
                           const CloudRequestOptions& options) {
  // With a limit of 3 this makes at most four verifications and three renewals: the limit is
  // tested after the verification, so the token from the third renewal still gets its try.
  for (int renewals = 0;; ++renewals) {
    auto verified = cloud_request(session, std::nullopt, "verify-token", "POST", options);
    if (verified) return {};
    if (verified.error() != kLoginRequired) return fail(verified.error());
    if (renewals == kMaxTokenRenewals) return fail(kLoginRequired);
    auto renewed = renew_access_token(session, app_data_dir, options);
    if (!renewed) return fail(renewed.error());
  }
}

Result<std::string> logout_app(CloudSession& session, const std::optional<std::filesystem::path>& app_data_dir,
                               const ExitRequest& request_exit, const CloudRequestOptions& options) {
  auto reply = cloud_request(session, std::nullopt, "logout_app", "GET", options);
  if (!reply) return fail("Server logout failed: " + reply.error());

  session.clear_tokens();
  if (app_data_dir) {
    std::error_code ec;
    const auto file = *app_data_dir / security::kSessionFileName;
    if (std::filesystem::exists(file, ec)) std::filesystem::remove(file, ec);  // a failure is not reported
  }
  // The exit is asked for last, once the tokens and the file have been dealt with; an empty
  // function skips it.
  if (request_exit) request_exit(0);
  return base::to_compact_json(*reply);
}

}  // namespace pelnara::cloud
