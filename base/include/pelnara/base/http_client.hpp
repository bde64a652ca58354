// One HTTP exchange over libcurl, shared by every client of both programs.
// Fixed for all of them: only http and https, TLS verification on, a new
// connection per call (one easy handle, no reuse) and no retry. Each caller
// states its own policy (time-outs, redirects, proxy, headers) and keeps its
// own error texts: the exchange reports what failed, not words for a page.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelnara::base::http {

enum class Failure {
  none,
  no_handle,  // libcurl gave no easy handle
  no_memory,  // the header list could not be built
  timeout,
  resolve,  // host (or proxy) name not found
  connect,
  network_unreachable,  // connect failed with ENETUNREACH
  tls,
  send,     // connection lost while sending
  receive,  // connection lost, or nothing or too little came back
  stopped,  // the body sink refused a piece
  other,
};

struct Response {
  Failure failure = Failure::none;
  long status = 0;                              // of the last answer; 0 when none came
  std::optional<std::uint64_t> content_length;  // as announced by the last answer
  std::string body;                             // when the request has no body sink
  std::string code_text;                        // libcurl's text for its result code
  std::string detail;                           // libcurl's detail of the failure, else code_text
};

// Called with every piece of the reply body, beside the answer's status and
// announced length so far; false stops the transfer (Failure::stopped).
using BodySink = std::function<bool(const Response& answer, std::string_view piece)>;

struct Request {
  std::string url;
  std::string method = "GET";                    // "GET", "POST" or "PUT"
  std::vector<std::string> headers;              // "Name: value" lines in sending order; "Name:" drops libcurl's own
  std::optional<std::string_view> body;          // sent as it is; a POST without one sends an empty body
  std::chrono::milliseconds timeout{0};          // whole exchange; 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  // A transfer slower than one byte a second for this long fails; 0: never.
  std::chrono::seconds stall_timeout{0};
  // Redirects to follow, only to https; 0: an answer 3xx is the answer.
  long max_redirects = 0;
  bool use_proxy_environment = true;
  BodySink on_body;  // none: the body is collected into Response::body
};

// Runs one exchange. Blocks for up to the time-out.
Response exchange(const Request& request);

}  // namespace pelnara::base::http
