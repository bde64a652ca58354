/*
 * Passes the variable name, build default and label to host_setting and returns its result or
 * error unchanged.
 */
#include "config.hpp"

#include "pelnara/base/host_setting.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara/build_settings.hpp"

namespace pelnara::engine::config {

Result<std::string> server_url() {
  return base::host_setting("PELNARA_CLOUD_URL", build_settings::cloud_url, "Cloud host setting");
}

}  // namespace pelnara::engine::config
