/*
 * Parses, judges and rewrites URLs on top of curl's URL API. parse_url and redact_url both go
 * through parsed, which sets curl up once and hands back an owned handle, or null when curl
 * refuses the text. check_transport combines parse_url with transport_of: https passes for any
 * host, http for loopback hosts. escape_path_segment and url_scheme work on plain characters and
 * need no curl handle.
 */
#include "pelnara/base/url.hpp"

#include <charconv>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "curl_init.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::base {

void ensure_curl_ready() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it has finished, so none goes on with
  // curl half set up.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part_of(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // curl allocated raw, so the text is copied before curl_free releases it.
  std::string text(raw);
  curl_free(raw);
  return text;
}

std::unique_ptr<CURLU, UrlFree> parsed(std::string_view url) {
  ensure_curl_ready();
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  // curl needs a terminating NUL, which a string_view doesn't promise. With flags 0 curl also
  // refuses a URL without a scheme or with one it doesn't support.
  const std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

// '/', '?', '#' and '%' are missing from the set, because unescaped they would end the segment or
// start an escape.
bool is_path_character(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  auto u = parsed(url);
  if (!u) return std::nullopt;
  auto scheme = part_of(u.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  UrlParts parts;
  parts.scheme = ascii_lower(*scheme);
  parts.host = part_of(u.get(), CURLUPART_HOST).value_or("");
  parts.has_user = !part_of(u.get(), CURLUPART_USER).value_or("").empty();
  return parts;
}

bool is_loopback_host(std::string_view host) {
  const std::string h = ascii_lower(host);
  // curl reports an IPv6 host with its brackets, hence "[::1]". Names are compared as text, not
  // resolved.
  if (h == "localhost" || h == "[::1]") return true;
  int parts = 0;
  std::string_view rest = h;
  while (true) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() || value > 255 ||
        (part.size() > 1 && part[0] == '0'))
      return false;
    if (parts == 0 && value != 127) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Short forms such as "127.1" pass the loop but have two parts, so they don't count as loopback.
  return parts == 4;
}

Transport transport_of(std::string_view scheme, std::string_view host) {
  const std::string s = ascii_lower(scheme);
  if (s == "https") return Transport::allowed;
  if (s != "http") return Transport::other_scheme;
  return is_loopback_host(host) ? Transport::allowed : Transport::plain_http_elsewhere;
}

Result<void> check_transport(std::string_view url) {
  const auto parts = parse_url(url);
  if (!parts) return fail("not a valid URL");
  if (parts->has_user) return fail("URL must not carry user credentials");
  switch (transport_of(parts->scheme, parts->host)) {
    case Transport::allowed: return {};
    case Transport::plain_http_elsewhere: return fail("plain http is only allowed for loopback hosts: " + parts->host);
    case Transport::other_scheme: break;
  }
  return fail("unsupported URL scheme: " + parts->scheme);
}

std::string redact_url(std::string_view url) {
  auto u = parsed(url);
  if (!u) return "(invalid URL)";
  // A null value removes the part from the handle. The path stays in the result.
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  return part_of(u.get(), CURLUPART_URL).value_or("");
}

std::string escape_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_path_character(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High half first: a space (0x20) becomes %20, and the two UTF-8 bytes C3 A9 become %C3%A9.
      // Since '%' turns into %25, escaping twice changes the text again.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Looks at the characters before the first colon and doesn't check the rest. "HTTP:x" gives
// "http", "C:\dir" gives "c", and "1a:b" gives nothing because a scheme must start with a letter.
std::optional<std::string> url_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return scheme;
}

}  // namespace pelnara::base
