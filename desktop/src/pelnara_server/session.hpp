// The session check with token renewal, and sign-out.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "pelnara/base/result.hpp"
#include "pelnara_server/cloud_client.hpp"

namespace pelnara::cloud {

// Renewals within one check. A service that accepts every renewal but
// rejects every verification must not keep the boot busy for ever.
inline constexpr int kMaxTokenRenewals = 3;

// Asks the service to verify the session ("verify-token"); on 401 renews the
// access token with the refresh token ("token/refresh"), stores it in the
// session and, when `app_data_dir` is given, rewrites auth.json there in its
// refresh form, then verifies again. Fails with "LOGIN_REQUIRED" when the
// service rejects the session and no renewal is possible or the renewals run
// out, otherwise with the failed call's text unchanged.
// Blocks for the cloud calls (see cloud_request).
Result<void> check_session(CloudSession& session, const std::optional<std::filesystem::path>& app_data_dir,
                           const CloudRequestOptions& options = {});

// How sign-out asks the application to end (the shell's exit, which also
// ends the Engine).
using ExitRequest = std::function<void(int exit_code)>;

// Tells the service to end the session ("logout_app"). Only when it agrees:
// both tokens cleared, auth.json in `app_data_dir` deleted, `request_exit(0)`
// called, and the service's reply answered as compact JSON. On failure
// nothing changes and the text is "Server logout failed: " and the call's text.
// Blocks for the cloud call (see cloud_request).
Result<std::string> logout_app(CloudSession& session, const std::optional<std::filesystem::path>& app_data_dir,
                               const ExitRequest& request_exit, const CloudRequestOptions& options = {});

}  // namespace pelnara::cloud
