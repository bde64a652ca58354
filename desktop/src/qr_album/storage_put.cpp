/*
 * Checks the URL's transport, makes one PUT of the whole body, and reduces the outcome to success
 * or a short error text.
 */
#include "qr_album/storage_put.hpp"

#include "pelnara/base/http_client.hpp"
#include "pelnara/base/url.hpp"

namespace pelnara::qr_album {

Result<void> put_to_storage(const std::string& url, const std::string& bytes, std::chrono::milliseconds timeout) {
  // Runs before the request is built, so a refused URL is never contacted.
  if (auto allowed = base::check_transport(url); !allowed) return fail(allowed.error());
  base::http::Request request;
  request.url = url;
  request.method = "PUT";
  request.headers = {"Content-Type: image/jpeg"};
  request.body = bytes;
  request.timeout = timeout;
  request.on_body = [](const base::http::Response&, std::string_view) {
    return true;
  };  // the answer's body is not read
  const auto response = base::http::exchange(request);
  // Transfer failures are tested before the status, which means something only once an answer
  // arrived: 204 then succeeds, 403 fails as "HTTP 403".
  if (response.failure == base::http::Failure::no_handle) return fail("cannot start an HTTP transfer");
  if (response.failure != base::http::Failure::none) return fail(response.code_text);
  if (response.status < 200 || response.status > 299) return fail("HTTP " + std::to_string(response.status));
  return {};
}

}  // namespace pelnara::qr_album
