// Settings of the Engine that name its peers.
#pragma once
#include <string>

#include <tl/expected.hpp>

namespace pelnara::engine::config {

// The cloud service's base URL (scheme and host, no path, no trailing
// slash): PELNARA_CLOUD_URL when set, otherwise the build setting. It must be
// https; plain http is accepted for loopback hosts only (test peers).
tl::expected<std::string, std::string> server_url();

// The rule above applied to one candidate URL.
tl::expected<std::string, std::string> checked_base_url(const std::string& url);

}  // namespace pelnara::engine::config
