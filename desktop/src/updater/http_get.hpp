// A minimal HTTP(S) GET with streaming and progress, over base's client.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pelnara/base/result.hpp"

namespace pelnara::updater {

struct HttpGetOptions {
  // The body may not exceed this; a larger announced length fails at once.
  std::uint64_t max_bytes = 0;
  long connect_timeout_seconds = 30;
  // 0: no overall limit (large downloads); a stalled transfer still fails.
  long total_timeout_seconds = 0;
  long stall_timeout_seconds = 60;
  // Called once, before the first body bytes, with the announced length.
  std::function<void(std::optional<std::uint64_t> content_length)> on_start;
  // Called per received chunk; an error text aborts the transfer.
  std::function<Result<void>(std::string_view chunk)> on_data;
};

// Fetches url when base::check_transport allows it (TLS verification always
// on; up to 5 redirects, only to https). Fails
// unless the final answer is HTTP 200. on_start is also called for an empty
// body.
Result<void> http_get(const std::string& url, const HttpGetOptions& options);

// The whole body as text, bounded by max_bytes.
Result<std::string> http_get_text(const std::string& url, std::uint64_t max_bytes, long total_timeout_seconds = 30);

}  // namespace pelnara::updater
