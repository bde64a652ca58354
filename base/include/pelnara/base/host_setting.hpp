// Service host settings (cloud, object storage): https, or plain http only
// to a loopback host so that tests can run stand-in peers.
#pragma once
#include <string>
#include <string_view>

#include "pelnara/base/result.hpp"

namespace pelnara::base {

// Checks a host setting (scheme included, no query or fragment) and answers
// it without trailing slashes. `name` leads the error texts.
Result<std::string> validate_host_setting(std::string_view url, std::string_view name);

// The environment variable `env` when set and not empty, otherwise the
// built-in value; checked with validate_host_setting. Read at every call.
Result<std::string> host_setting(const char* env, std::string_view built_in, std::string_view name);

}  // namespace pelnara::base
