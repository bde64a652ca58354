// The web checkout of a project that is not paid for. The cloud is not
// called: a later server sync brings the project's payment status.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"
#include "pelnara/shell/app.hpp"

namespace pelnara::payments {

// <cloud host>/v2/app/CheckOut/<token>: the token is the standard Base64
// (with padding) of the project id followed by `constant`, placed in the
// path unescaped, as the cloud's checkout page matches it.
std::string checkout_address(std::string_view cloud_host, std::string_view project_id, std::string_view constant);

// Opens the checkout of the project in the system browser (within the
// opener scope), with the build's checkout constant. Answers
// {"status": "success", "message": "Checkout browser opened successfully"},
// or the opener's error text. Never writes the address anywhere.
Result<nlohmann::json> check_out_by_bucket_id(shell::App& app, const std::string& project_id);

}  // namespace pelnara::payments
