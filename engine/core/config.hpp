// Settings of the Engine that name its peers.
#pragma once
#include <string>

#include "pelnara/base/result.hpp"

namespace pelnara::engine::config {

// The cloud service's base URL without trailing slashes: PELNARA_CLOUD_URL
// when set, otherwise the build setting, judged by the host rule both
// programs share (https, or plain http to a loopback host for test peers).
Result<std::string> server_url();

}  // namespace pelnara::engine::config
