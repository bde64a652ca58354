#include "pelnara_server/cloud_host.hpp"

#include "pelnara/base/host_setting.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara/build_settings.hpp"

namespace pelnara::cloud {

namespace {
constexpr std::string_view kSettingName = "Cloud host setting";
}

Result<std::string> validate_cloud_host(std::string_view url) { return base::validate_host_setting(url, kSettingName); }

Result<std::string> cloud_host() {
  return base::host_setting("PELNARA_CLOUD_URL", build_settings::cloud_url, kSettingName);
}

Result<std::string> storage_host() {
  return base::host_setting("PELNARA_STORAGE_URL", build_settings::storage_url, "Storage host setting");
}

}  // namespace pelnara::cloud
