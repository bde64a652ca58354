// What the Photoshop endpoints share: running a script on the object the
// router's checks left cached, and their small status replies.
#pragma once
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::engine::routes {

// {"status": status, key: text}.
http::Reply status_reply(bool status, const char* key, const char* text);

// Runs a rendered script on the cached object. A script that could not be
// rendered, a cache emptied since the check or a failing DoJavaScript is an
// unexpected fault of the endpoint: HTTP 500.
void run_on_cached(const Result<std::string>& script, std::string_view endpoint);

}  // namespace pelnara::engine::routes
