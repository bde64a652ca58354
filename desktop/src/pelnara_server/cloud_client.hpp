// The client of the cloud service's REST API. Every call but the public-key
// fetch is encrypted for the service (RSA-OAEP wrapped AES-256-GCM key),
// signed with the machine-bound key, and its reply must come back signed,
// sealed under that key and echoing the request nonce.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::cloud {

// What the cloud client and the session operations read and write of the
// shared application state. Each call copies one value in or out under that
// value's own lock; none is held across a network exchange. Tokens are plain
// texts here (the state keeps them scrambled).
class CloudSession {
 public:
  virtual ~CloudSession() = default;
  // PEM text of the service's RSA public key, fetched at boot.
  virtual std::optional<std::string> server_public_key() const = 0;
  virtual std::optional<std::string> access_token() const = 0;
  virtual std::optional<std::string> refresh_token() const = 0;
  virtual void set_access_token(std::string_view token) = 0;
  // Both tokens set to hold nothing, the access-token lock taken first.
  virtual void clear_tokens() = 0;
};

inline constexpr std::chrono::milliseconds kCloudTimeout{10'000};

struct CloudRequestOptions {
  // Limit of the whole exchange. Only tests shorten it.
  std::chrono::milliseconds timeout = kCloudTimeout;
};

inline constexpr const char* kLoginRequired = "LOGIN_REQUIRED";
inline constexpr const char* kPublicKeyMissing = "Public Key not found. Please restart app.";

// One call of the API at <cloud host>/v2/app/<path>. A path containing
// "get-my-key" is the plain key fetch; any other call is protected. `body`
// must be absent, null or a JSON object; a member `_use_body` moves the
// payload of a protected call from the X-Encrypted-Payload header into the
// JSON body. Method "POST" sends POST, any other text GET. Answers the
// reply's JSON (protected replies verified, opened and without
// `nonce_echo`), "LOGIN_REQUIRED" for HTTP 401 to a protected call, or
// another error text. Nothing is retried; every call has its own connection.
//
// Blocks the calling thread for up to the time-out: call it from a worker
// thread, never from the main event loop.
Result<nlohmann::json> cloud_request(const CloudSession& session, const std::optional<nlohmann::json>& body,
                                     std::string_view path, std::string_view method,
                                     const CloudRequestOptions& options = {});

// The user id of a JSON Web Token's claim set (`user_id`, else `sub`, each
// only as a non-negative integer number) in decimal, or "anonymous". The
// token's signature is not checked.
std::string user_id_from_token(std::string_view token);

}  // namespace pelnara::cloud
