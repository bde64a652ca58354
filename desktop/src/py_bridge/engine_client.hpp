// The signed client of the Engine's loopback service and the access-token
// reader for the calls that pass the user's token on.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::py_bridge {

inline constexpr const char* kBackendStarting = "Backend starting...";
inline constexpr const char* kSecurityViolation = "Security Violation: Sidecar rejected unauthorized request.";
// How often a request refused as a replay is signed afresh and sent again.
inline constexpr int kReplayResends = 8;

// The next bridge nonce: milliseconds since the epoch, but always above the
// last one handed out in this process (the Engine refuses a nonce that is not
// above the last it accepted, so two calls in one millisecond must differ).
std::uint64_t next_nonce();

// Lower-case hex HMAC-SHA-256 of "<endpoint>:<nonce>" under the machine key.
std::string bridge_signature(std::string_view endpoint, std::string_view nonce);

// The token as it may go into the Authorization header: only the characters
// "!" to "~" kept.
std::string header_token(std::string_view token);

// "Sidecar Error (<code> <reason>): Check terminal for details."
std::string status_error(int status);

// One signed call of the Engine: POST when method is exactly "POST",
// otherwise GET. Answers the reply's JSON ({"status": "success"} for an
// empty 2xx body) or an error text. No time-out: an Engine script may wait on
// a Photoshop dialog for as long as the user takes. Blocks the calling thread.
Result<nlohmann::json> engine_request(const app::AppState& state, std::string_view endpoint, std::string_view method,
                                      const std::optional<nlohmann::json>& body,
                                      const std::optional<std::string>& token);

// The stored access token, unscrambled and trimmed; nothing when none is
// stored or its bytes are not UTF-8.
std::optional<std::string> read_session_token(const app::AppState& state);

}  // namespace pelnara::py_bridge
