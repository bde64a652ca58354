#include "py_bridge/engine_client.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "pelnara/base/crypto.hpp"
#include "pelnara/base/machine_key.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara/base/text.hpp"
#include "security/security.hpp"

namespace pelnara::py_bridge {

namespace {

// Compared for exact equality with the reply's "detail". If the Engine's wording differs, a replay
// refusal is no longer resent and ends as kSecurityViolation.
constexpr std::string_view kReplayDetail = "Duplicate/Old Request Detected";

// Gives an empty string, not null, for a code outside the table, so status_error can look at the
// first character without a null check.
const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Parses without exceptions: a body that is not JSON gives a discarded value, which fails
// is_object. The checks run left to right, so "detail" is read only once it is known to exist and
// be a string.
bool is_replay_refusal(const std::string& body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  return parsed.is_object() && parsed.contains("detail") && parsed["detail"].is_string() &&
         parsed["detail"].get<std::string>() == kReplayDetail;
}

}  // namespace

// Takes the larger of the clock and last + 1. With last at 1000, a call at 1000 ms gets 1001, and
// so does one made after the clock was set back to 900. The clock is read before the lock, so a
// thread that waited may hold an older time; last + 1 still keeps its nonce unique and rising.
std::uint64_t next_nonce() {
  static std::mutex mutex;
  static std::uint64_t last = 0;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::lock_guard lock(mutex);
  last = std::max<std::uint64_t>(static_cast<std::uint64_t>(now), last + 1);
  return last;
}

// The endpoint is signed without a leading slash, as engine_request receives it; the slash is
// added only to the request path. Nonce "1001" for "progress" signs "progress:1001".
std::string bridge_signature(std::string_view endpoint, std::string_view nonce) {
  const auto key = base::derive_key();
  std::string message(endpoint);
  message += ':';
  message += nonce;
  return base::hmac_sha256_hex(key, base::as_bytes(message));
}

// Drops spaces, control characters and bytes outside ASCII, so a line break in the token cannot
// end the header early. "ab c\n" becomes "abc". The result may be empty.
std::string header_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c >= '!' && c <= '~') out.push_back(c);
  }
  return out;
}

// 404 gives "Sidecar Error (404 Not Found): ...", while a code without a known reason, such as
// 599, gives "Sidecar Error (599): ..." with no stray space.
std::string status_error(int status) {
  std::string text = "Sidecar Error (" + std::to_string(status);
  if (const char* reason = reason_phrase(status); *reason != '\0') {
    text += ' ';
    text += reason;
  }
  return text + "): Check terminal for details.";
}

Result<nlohmann::json> engine_request(const app::AppState& state, std::string_view endpoint, std::string_view method,
                                      const std::optional<nlohmann::json>& body,
                                      const std::optional<std::string>& token) {
  // Zero means that no port has been learned yet. The port is read once, so resends go to the same
  // one.
  const std::uint16_t port = state.engine_port.get();
  if (port == 0) return fail(kBackendStarting);

  const bool post = method == "POST";
  const std::string path = "/" + std::string(endpoint);
  const std::string body_text = body ? body->dump() : std::string();
  // A missing token and one that filters down to nothing both end as an empty string, and then no
  // Authorization header is sent.
  const std::string bearer = token ? header_token(*token) : std::string();

  // Attempts 0 to 7 may be followed by a resend and attempt 8 may not, so a request is sent at
  // most nine times.
  for (int attempt = 0;; ++attempt) {
    // Made inside the loop because a resend with the old nonce would be refused again. The header
    // must carry the same nonce text that was signed.
    const std::string nonce = std::to_string(next_nonce());
    httplib::Headers headers{{"X-Bridge-Nonce", nonce}, {"X-Bridge-Signature", bridge_signature(endpoint, nonce)}};
    if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);

    httplib::Client client("127.0.0.1", port);
    client.set_tcp_nodelay(true);
    // No limit: a script may wait on a Photoshop dialog indefinitely.
    client.set_read_timeout(std::chrono::hours(24 * 365));
    client.set_write_timeout(std::chrono::hours(24 * 365));

    // The lambda lets each of the four combinations of method and body return its own result, so
    // the checks below are shared.
    httplib::Result result = [&] {
      if (post) {
        if (body) return client.Post(path, headers, body_text, "application/json");
        return client.Post(path, headers, std::string(), std::string());
      }
      if (body) {
        // A GET with a body: the client library has no helper for it.
        httplib::Request request;
        request.method = "GET";
        request.path = path;
        request.headers = headers;
        request.body = body_text;
        request.set_header("Content-Type", "application/json");
        return client.send(request);
      }
      return client.Get(path, headers);
    }();
    // No HTTP reply arrived. This is not retried, because the Engine may already have started the
    // work.
    if (!result) return fail("error sending request to the Engine: " + httplib::to_string(result.error()));

    const int status = result->status;
    if (status >= 200 && status <= 299) {
      // An empty or blank body, as with 204, is not valid JSON, so it is answered here before the
      // parser would reject it.
      if (base::trim_ascii(result->body).empty()) return nlohmann::json{{"status", "success"}};
      auto parsed = nlohmann::json::parse(result->body, nullptr, false);
      if (parsed.is_discarded()) {
        return fail("JSON Error: The Engine sent an invalid response that is not JSON. Check script paths.");
      }
      return parsed;
    }
    if (status == 403) {
      // Concurrent calls can reach the nonce check out of order; the Engine
      // refused before running anything, so a freshly signed resend is safe.
      if (attempt < kReplayResends && is_replay_refusal(result->body)) continue;
      return fail(kSecurityViolation);
    }
    return fail(status_error(status));
  }
}

// A stored token that is blank after unscrambling comes back as an empty string, not as nothing;
// engine_request then leaves out the Authorization header.
std::optional<std::string> read_session_token(const app::AppState& state) {
  const auto scrambled = state.access_token.get();
  if (!scrambled) return std::nullopt;
  // Undo the scrambling byte for byte; the XOR is its own inverse.
  const auto plain = security::scramble_token(std::span<const std::uint8_t>(*scrambled));
  std::string text(plain.begin(), plain.end());
  if (!base::utf8_validate(text)) return std::nullopt;
  return std::string(base::trim_ascii(text));
}

}  // namespace pelnara::py_bridge
