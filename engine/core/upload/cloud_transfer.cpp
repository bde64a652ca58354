/*
 * Builds a POST or PUT request and hands it to one shared function, which vets the URL, sets the
 * timeout and turns the client's outcome into a reply or an error text. No state is kept between
 * calls.
 */
#include "core/upload/cloud_transfer.hpp"

#include "pelnara/base/http_client.hpp"
#include "pelnara/base/url.hpp"

namespace pelnara::engine::upload {

namespace {

Result<HttpReply> perform(base::http::Request request, std::chrono::seconds timeout) {
  // Checked here so that neither call can reach the network with a refused URL.
  if (auto allowed = check_url(request.url); !allowed) return fail(allowed.error());
  request.timeout = timeout;
  request.use_proxy_environment = false;
  const base::http::Response response = base::http::exchange(request);
  switch (response.failure) {
    // Any HTTP status counts as success here: a 403 or 500 comes back as an HttpReply, so callers
    // must test `status` themselves.
    case base::http::Failure::none: return HttpReply{response.status, response.body};
    case base::http::Failure::no_handle: return fail("cannot start an HTTP client");
    case base::http::Failure::no_memory: return fail("cannot build the request headers");
    default: return fail(response.detail);
  }
}

}  // namespace

Result<void> check_url(const std::string& url) {
  const auto parts = base::parse_url(url);
  if (!parts) return fail("not a valid URL");
  if (parts->scheme != "https" && parts->scheme != "http")
    return fail("the URL scheme " + parts->scheme + " is refused");
  if (parts->host.empty()) return fail("not a valid URL");
  if (base::transport_of(parts->scheme, parts->host) != base::Transport::allowed)
    return fail("plain http is refused for a host that is not loopback");
  return {};
}

Result<HttpReply> post_json(const std::string& url, const std::string& body,
                            const std::optional<std::string>& authorization, std::chrono::seconds timeout) {
  base::http::Request request;
  request.url = url;
  request.method = "POST";
  // Only an absent value skips this line; an empty text still adds it.
  if (authorization) request.headers.push_back("Authorization: " + *authorization);
  request.headers.emplace_back("Content-Type: application/json");
  // A name without a value is libcurl's notation for suppressing a header, here the one that makes
  // a sender wait for "100 Continue" before the body.
  request.headers.emplace_back("Expect:");
  request.body = body;
  return perform(std::move(request), timeout);
}

Result<HttpReply> put_jpeg(const std::string& url, const std::string& bytes, std::chrono::seconds timeout) {
  base::http::Request request;
  request.url = url;
  request.method = "PUT";
  request.headers = {"Content-Type: image/jpeg", "Expect:"};
  request.body = bytes;
  return perform(std::move(request), timeout);
}

}  // namespace pelnara::engine::upload
