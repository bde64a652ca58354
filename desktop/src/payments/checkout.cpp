#include "payments/checkout.hpp"

#include "pelnara/base/base64.hpp"
#include "pelnara/build_settings.hpp"
#include "pelnara/shell/plugins.hpp"
#include "pelnara_server/cloud_host.hpp"

namespace pelnara::payments {

std::string checkout_address(std::string_view cloud_host, std::string_view project_id, std::string_view constant) {
  std::string joined(project_id);
  joined.append(constant);
  return std::string(cloud_host) + "/v2/app/CheckOut/" + base::base64_encode(joined);
}

Result<nlohmann::json> check_out_by_bucket_id(shell::App& app, const std::string& project_id) {
  auto host = cloud::cloud_host();
  if (!host) return fail(host.error());
  if (auto opened = shell::open_url(app, checkout_address(*host, project_id, build_settings::checkout_constant));
      !opened)
    return fail(opened.error());
  return nlohmann::json{{"status", "success"}, {"message", "Checkout browser opened successfully"}};
}

}  // namespace pelnara::payments
