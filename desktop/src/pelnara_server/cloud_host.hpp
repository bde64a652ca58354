// The cloud service's base addresses: the REST API's host and the object
// storage's, each a build setting or its variable at run time.
#pragma once
#include <string>
#include <string_view>

#include "pelnara/base/result.hpp"

namespace pelnara::cloud {

// Checks a host setting (scheme included) and answers it without trailing
// slashes. https is required, except plain http to a loopback host
// (127.0.0.0/8, localhost, [::1]) so that tests can run stand-in peers.
Result<std::string> validate_cloud_host(std::string_view url);

// PELNARA_CLOUD_URL when set and not empty, otherwise the build setting;
// checked with validate_cloud_host. Read at every call.
Result<std::string> cloud_host();

// PELNARA_STORAGE_URL when set and not empty, otherwise the build setting;
// checked as a host setting. Read at every call.
Result<std::string> storage_host();

}  // namespace pelnara::cloud
