#include "http_get.hpp"

#include "pelnara/base/http_client.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara/base/url.hpp"

namespace pelnara::updater {
namespace {

std::string over_limit(std::uint64_t max_bytes) {
  return "download is larger than the limit of " + std::to_string(max_bytes) + " bytes";
}

struct Transfer {
  const HttpGetOptions* options = nullptr;
  bool started = false;
  std::uint64_t received = 0;
  std::string error;  // set by the sink when it stopped the transfer

  bool start(const std::optional<std::uint64_t>& announced) {
    if (started) return true;
    started = true;
    if (announced && *announced > options->max_bytes) {
      error = over_limit(options->max_bytes);
      return false;
    }
    if (options->on_start) options->on_start(announced);
    return true;
  }

  bool take(const base::http::Response& answer, std::string_view piece) {
    if (answer.status != 200) return true;  // an error body is dropped; the status decides
    if (!start(answer.content_length)) return false;
    if (piece.size() > options->max_bytes - received) {
      error = over_limit(options->max_bytes);
      return false;
    }
    received += piece.size();
    if (options->on_data) {
      auto ok = options->on_data(piece);
      if (!ok) {
        error = ok.error();
        return false;
      }
    }
    return true;
  }
};

}  // namespace

Result<void> http_get(const std::string& url, const HttpGetOptions& options) {
  if (auto ok = base::check_transport(url); !ok) return ok;
  Transfer t;
  t.options = &options;

  base::http::Request request;
  request.url = url;
  request.max_redirects = 5;
  request.connect_timeout = std::chrono::seconds(options.connect_timeout_seconds);
  request.timeout = std::chrono::seconds(options.total_timeout_seconds);
  request.stall_timeout = std::chrono::seconds(options.stall_timeout_seconds);
  request.on_body = [&t](const base::http::Response& answer, std::string_view piece) {
    try {
      return t.take(answer, piece);
    } catch (const std::exception& e) {
      t.error = e.what();
    } catch (...) {
      t.error = "download aborted";
    }
    return false;
  };

  const auto response = base::http::exchange(request);
  if (response.failure == base::http::Failure::no_handle) return fail("cannot start an HTTP transfer");
  if (!t.error.empty()) return fail(t.error);
  if (response.failure != base::http::Failure::none)
    return fail("download of " + base::redact_url(url) + " failed: " + response.detail);
  if (response.status != 200)
    return fail("download of " + base::redact_url(url) + " failed: HTTP " + std::to_string(response.status));
  if (!t.start(response.content_length)) return fail(t.error);
  return {};
}

Result<std::string> http_get_text(const std::string& url, std::uint64_t max_bytes, long total_timeout_seconds) {
  std::string body;
  HttpGetOptions options;
  options.max_bytes = max_bytes;
  options.total_timeout_seconds = total_timeout_seconds;
  // body is captured by reference, which works because http_get returns only when the transfer is
  // over. If it fails, the partial text is dropped.
  options.on_data = [&](std::string_view chunk) -> Result<void> {
    body.append(chunk);
    return {};
  };
  if (auto ok = http_get(url, options); !ok) return fail(ok.error());
  return body;
}

}  // namespace pelnara::updater
