/*
 * Sends one image body with a libcurl easy handle and turns the outcome into a Result. The URL is
 * checked before a handle is made, and smart pointers free the handle and the header list on every
 * return. Redirects are not followed, so a 3xx answer is a failure like any other status outside
 * 2xx.
 */
#include "qr_album/storage_put.hpp"

#include <memory>

#include <curl/curl.h>

#include "updater/http_get.hpp"

namespace pelnara::qr_album {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Reports the whole answer as consumed: a smaller count would abort the transfer, and without a
// callback libcurl writes the body to stdout.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

Result<void> put_to_storage(const std::string& url, const std::string& bytes, std::chrono::milliseconds timeout) {
  if (auto allowed = updater::check_transport(url); !allowed) return fail(allowed.error());
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("cannot start an HTTP transfer");
  CURL* c = curl.get();
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Content-Type: image/jpeg"));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // The explicit size lets the body contain zero bytes. libcurl does not copy POSTFIELDS, so bytes
  // must live until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, bytes.data());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode done = curl_easy_perform(c);
  if (done != CURLE_OK) return fail(curl_easy_strerror(done));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return fail("HTTP " + std::to_string(status));
  return {};
}

}  // namespace pelnara::qr_album
