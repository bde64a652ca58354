/*
 * Runs one blocking HTTP transfer on a fresh libcurl handle and reports transfer failures in the
 * returned Response. exchange sets the options, then curl_easy_perform calls write_body, which
 * collects the body or streams it to the request's callback through the shared Transfer.
 * Afterwards the libcurl code is folded into a Failure. The request body, the header list and the
 * Transfer are lent to libcurl by pointer, so they must stay alive until the transfer ends.
 */
#include "pelnara/base/http_client.hpp"

#include <cerrno>
#include <memory>

#include <curl/curl.h>

#include "curl_init.hpp"

namespace pelnara::base::http {

namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  Response* response = nullptr;
};

void read_answer(CURL* c, Response& response) {
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // Stays -1 when the length is unknown, which leaves content_length empty rather than 0.
  curl_off_t length = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) response.content_length = static_cast<std::uint64_t>(length);
  else response.content_length.reset();
}

// No exception may cross libcurl's C frames.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    if (!t->request->on_body) {
      t->response->body.append(data, n);
      return n;
    }
    // Refreshed for each piece, so the callback can judge status and length before it takes the
    // data.
    read_answer(t->curl, *t->response);
    // A count other than n makes libcurl abort with CURLE_WRITE_ERROR, which failure_of turns into
    // stopped; an exception caught below ends the same way.
    return t->request->on_body(*t->response, std::string_view(data, n)) ? n : 0;
  } catch (...) {
    return 0;
  }
}

Failure failure_of(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_OK: return Failure::none;
    case CURLE_OPERATION_TIMEDOUT: return Failure::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Failure::resolve;
    case CURLE_COULDNT_CONNECT: return os_errno == ENETUNREACH ? Failure::network_unreachable : Failure::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return Failure::tls;
    case CURLE_SEND_ERROR: return Failure::send;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return Failure::receive;
    case CURLE_WRITE_ERROR: return Failure::stopped;
    default: return Failure::other;
  }
}

}  // namespace

Response exchange(const Request& request) {
  ensure_curl_ready();
  Response response;
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) {
    response.failure = Failure::no_handle;
    return response;
  }
  CURL* c = easy.get();

  std::unique_ptr<curl_slist, ListFree> headers;
  for (const auto& line : request.headers) {
    // Appending to a non-empty list returns the same head, so the owner must release it before
    // reset, which would otherwise free the list it is about to hold. On failure the old list is
    // intact and still owned.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) {
      response.failure = Failure::no_memory;
      return response;
    }
    (void)headers.release();
    headers.reset(next);
  }

  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer{c, &request, &response};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, since those act on the whole process and
  // not on one thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  if (request.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
    // A redirect may lead only to https, even when the first URL was plain http.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (!request.use_proxy_environment) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // Less than 1 byte a second for this many seconds ends the transfer as a timeout, while a slow
  // download that keeps moving may go on.
  if (request.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const bool post = request.method == "POST";
  if (request.body) {
    // The explicit size lets the body contain zero bytes. CURLOPT_POSTFIELDS makes the request a
    // POST, so for a PUT only the method name is replaced.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    if (!post) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (post) {
    // Without this empty body libcurl would ask its read callback for data, which by default reads
    // stdin.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(c);
  // Runs after a failure too. A 404 still gives CURLE_OK and Failure::none, so callers must look
  // at status as well.
  read_answer(c, response);
  long os_errno = 0;
  if (code != CURLE_OK) curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  response.failure = failure_of(code, os_errno);
  response.code_text = curl_easy_strerror(code);
  // libcurl does not fill the buffer for every error, hence the fallback to the general text.
  response.detail = error_buffer[0] != '\0' ? std::string(error_buffer) : response.code_text;
  return response;
}

}  // namespace pelnara::base::http
