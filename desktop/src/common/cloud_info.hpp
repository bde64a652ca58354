// What the Zudod Odezir and QR Album screens show besides the project data:
// the cloud's function types, account counters and share data, and the
// address under which the uploaded photos load.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"
#include "pelnara/shell/app.hpp"

namespace pelnara::common {

inline constexpr const char* kFunctionTypePath = "getfunctiontype";
inline constexpr const char* kCloudInfoPath = "getcloudinfo";

// "get-qr/" and the project id as one path segment (base::escape_path_segment).
std::string qr_code_path(std::string_view project_id);

// The cloud's reply to one GET of `path`, unchanged, or its error text.
// Blocks for the cloud.
Result<nlohmann::json> cloud_lookup(shell::App& app, std::string_view path);

// The signed-in user's number from the access token: the token's user id as
// an unsigned 32-bit decimal, else 0 (no token, no or another id).
std::uint32_t signed_in_user_number(shell::App& app);

// <storage host>/PhotoSelection/Ai<number, at least four digits>/
std::string photo_base_url(std::string_view storage_host, std::uint32_t user_number);

// The photo base URL of the signed-in user under the storage host in effect;
// fails only when the storage host setting is not a valid one.
Result<std::string> get_base_url(shell::App& app);

}  // namespace pelnara::common
