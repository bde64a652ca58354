/*
 * Runs a blocking libcurl GET that hands the body to the caller chunk by chunk and enforces a size
 * limit. http_get checks the URL, then sets up one easy handle with a Transfer on its stack, which
 * write_body receives with each chunk. A callback stops the download by storing a text in
 * Transfer::error and returning 0. Afterwards that text is looked at first, then libcurl's result,
 * then the HTTP status. http_get_text takes the same path and collects the chunks in a string.
 */
#include "http_get.hpp"

#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "pelnara/base/host_setting.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::updater {
namespace {

// Has to run before other libcurl calls. http_get does not call it directly but relies on
// check_transport, which it calls first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The detour through unsigned char is needed because tolower is undefined for negative char
  // values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// libcurl allocates the text, so it is copied and released with curl_free. A part the URL lacks
// gives "", the same as a failure.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpGetOptions* options = nullptr;
  bool started = false;
  std::uint64_t received = 0;
  std::string error;  // set by a callback that aborted the transfer

  bool start() {
    if (started) return true;
    // Set before the size check, so a second call returns true even after a refusal. That does no
    // harm because http_get looks at error before it calls start() again.
    started = true;
    // Stays -1 when the server announces no length; then only the running count in
    // write_body_checked enforces the limit.
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> announced;
    if (length >= 0) announced = static_cast<std::uint64_t>(length);
    if (announced && *announced > options->max_bytes) {
      error = "download is larger than the limit of " + std::to_string(options->max_bytes) + " bytes";
      return false;
    }
    if (options->on_start) options->on_start(announced);
    return true;
  }
};

size_t write_body_checked(char* data, size_t size, size_t count, Transfer* t) {
  size_t n = size * count;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  // Returning n tells libcurl that the bytes were taken; a different count aborts the transfer.
  if (code != 200) return n;  // an error body is dropped; the status decides
  if (!t->start()) return 0;
  // received never exceeds max_bytes, so the subtraction cannot wrap, while adding n to received
  // could. With a limit of 100 and 90 received, a chunk of 10 passes and one of 11 fails.
  if (n > t->options->max_bytes - t->received) {
    t->error = "download is larger than the limit of " + std::to_string(t->options->max_bytes) + " bytes";
    return 0;
  }
  t->received += n;
  if (t->options->on_data) {
    auto ok = t->options->on_data(std::string_view(data, n));
    if (!ok) {
      t->error = ok.error();
      return 0;
    }
  }
  return n;
}

// No exception may cross libcurl's C frames.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return write_body_checked(data, size, count, t);
  } catch (const std::exception& e) {
    t->error = e.what();
  } catch (...) {
    t->error = "download aborted";
  }
  return 0;
}

}  // namespace

std::string redact_url(std::string_view url) {
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  std::string text(url);
  // A text that cannot be parsed is not echoed, since its query could not be cut out.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return "(invalid URL)";
  // Setting a part to null removes it, so /a?x=1#y ends up as /a.
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  return url_part(u.get(), CURLUPART_URL);
}

Result<void> check_transport(std::string_view url) {
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail("out of memory");
  std::string text(url);
  // With flags 0 libcurl refuses a text without a scheme and does not guess one.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return fail("not a valid URL");
  std::string scheme = lower(url_part(u.get(), CURLUPART_SCHEME));
  std::string host = url_part(u.get(), CURLUPART_HOST);
  if (!url_part(u.get(), CURLUPART_USER).empty()) return fail("URL must not carry user credentials");
  if (scheme == "https") return {};
  if (scheme == "http") {
    if (base::is_loopback_host(host)) return {};
    return fail("plain http is only allowed for loopback hosts: " + host);
  }
  return fail("unsupported URL scheme: " + scheme);
}

Result<void> http_get(const std::string& url, const HttpGetOptions& options) {
  if (auto ok = check_transport(url); !ok) return ok;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("cannot start an HTTP transfer");
  CURL* c = curl.get();
  Transfer t;
  t.curl = c;
  t.options = &options;
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // check_transport sees only the first URL, so libcurl itself must hold redirects to https. Even
  // a loopback http server cannot redirect to plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for timeouts, which would be a problem in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, options.total_timeout_seconds);
  // Together with the next option: less than 1 byte per second for the whole stall time aborts the
  // transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  // Comes before rc, because a callback's abort shows there only as a general write error.
  if (!t.error.empty()) return fail(t.error);
  if (rc != CURLE_OK) {
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    return fail("download of " + redact_url(url) + " failed: " + detail);
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return fail("download of " + redact_url(url) + " failed: HTTP " + std::to_string(code));
  // With an empty body no chunk arrived, so on_start is called from here; otherwise this returns
  // true at once.
  if (!t.start()) return fail(t.error);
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
