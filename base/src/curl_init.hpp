// libcurl's global set-up, run once per process before the first handle.
#pragma once

namespace pelnara::base {
void ensure_curl_ready();
}  // namespace pelnara::base
