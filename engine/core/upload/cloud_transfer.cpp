/*
 * Both public calls build a header list and pass a Call to perform, which vets the URL, sets up a
 * fresh libcurl handle, runs the transfer and hands back status and body. An HTTP status such as
 * 404 is still a successful result here, so callers must look at reply.status themselves. A failed
 * result carries libcurl's own text or a short local one. The one-time start of libcurl is the
 * only state shared between calls, so several upload threads can each have a transfer running.
 */
#include "core/upload/cloud_transfer.hpp"

#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "pelnara/base/host_setting.hpp"

namespace pelnara::engine::upload {

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlText {
  void operator()(char* p) const { curl_free(p); }
};

// Upload threads may make their first call at the same moment; call_once lets one of them run the
// set-up while the others wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl hands over the reply in pieces, so each is appended. Returning any number other than the
// bytes received would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

struct Upload {
  const std::string* bytes;
  std::size_t offset = 0;
};

// Copies at most one buffer's worth from the current offset. Once the offset reaches the end, n is
// 0, which tells libcurl that the body is complete.
std::size_t feed(char* buffer, std::size_t size, std::size_t count, void* source) {
  auto* upload = static_cast<Upload*>(source);
  const std::size_t left = upload->bytes->size() - upload->offset;
  const std::size_t n = std::min(left, size * count);
  upload->bytes->copy(buffer, n, upload->offset);
  upload->offset += n;
  return n;
}

// curl_url_get allocates the text, so it is copied into a std::string and released with curl_free.
// A part the URL lacks gives nothing.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, CurlText> text(raw);
  return std::string(raw);
}

struct Call {
  const std::string& url;
  const char* method;  // "POST" or "PUT"
  const std::string& body;
  curl_slist* headers;
  std::chrono::seconds timeout;
};

Result<HttpReply> perform(const Call& call) {
  if (auto allowed = check_url(call.url); !allowed) return fail(allowed.error());
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("cannot start an HTTP client");
  CURL* c = easy.get();
  char error[CURL_ERROR_SIZE] = {};
  HttpReply reply;
  Upload upload{&call.body};
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for timeouts, which would be process-wide in this
  // multi-threaded program.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The "*" matches every host, so proxy settings from the environment are not used.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  // Bounds the whole transfer, not just the connect: 30 seconds become 30000 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, call.headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  if (std::string_view(call.method) == "PUT") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, feed);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only this pointer, so the body must live until the transfer ends. The explicit
    // size below spares it a search for a terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(code)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace

Result<void> check_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return fail("not a valid URL");
  const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (!scheme) return fail("not a valid URL");
  if (*scheme != "https" && *scheme != "http") return fail("the URL scheme " + *scheme + " is refused");
  const auto host = url_part(parsed.get(), CURLUPART_HOST);
  if (!host) return fail("not a valid URL");
  if (*scheme == "http" && !base::is_loopback_host(*host))
    return fail("plain http is refused for a host that is not loopback");
  return {};
}

Result<HttpReply> post_json(const std::string& url, const std::string& body,
                            const std::optional<std::string>& authorization, std::chrono::seconds timeout) {
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  if (authorization) add("Authorization: " + *authorization);
  add("Content-Type: application/json");
  // A header name without a value removes the one libcurl might add itself, so a body is not held
  // back waiting for a "100 Continue".
  add("Expect:");
  if (!headers) return fail("cannot build the request headers");
  return perform({url, "POST", body, headers.get(), timeout});
}

Result<HttpReply> put_jpeg(const std::string& url, const std::string& bytes, std::chrono::seconds timeout) {
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  // The same type is named for the photo in the presign request, so the two must change together.
  add("Content-Type: image/jpeg");
  add("Expect:");
  if (!headers) return fail("cannot build the request headers");
  return perform({url, "PUT", bytes, headers.get(), timeout});
}

}  // namespace pelnara::engine::upload
