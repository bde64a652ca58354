// URLs as both programs check them, over libcurl's URL parser: the transport
// rule (https, or plain http only to a loopback host, so that tests can run
// stand-in peers), error-text redaction and the escaping of a path segment.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "pelnara/base/result.hpp"

namespace pelnara::base {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as the URL writes it; an IPv6 address in brackets
  bool has_user = false;
};

// An absolute URL of a scheme libcurl knows, or nothing.
std::optional<UrlParts> parse_url(std::string_view url);

// A host name or address without port: 127.0.0.0/8 in plain dotted decimal,
// "localhost" (any case) or "[::1]".
bool is_loopback_host(std::string_view host);

enum class Transport { allowed, plain_http_elsewhere, other_scheme };

// https anywhere; plain http only to a loopback host; nothing else.
Transport transport_of(std::string_view scheme, std::string_view host);

// Whether a client may call `url`: the transport rule, and no user
// credentials in the URL. The text of the refusal otherwise.
Result<void> check_transport(std::string_view url);

// The URL without query, fragment and credentials, for error texts (a
// presigned query is a signature), or "(invalid URL)".
std::string redact_url(std::string_view url);

// The text as one path segment: every byte other than the RFC 3986 path
// characters (letters, digits, "-._~!$&'()*+,;=:@") as "%" and two upper-case
// hex digits, so a value cannot add segments, a query or a fragment.
std::string escape_path_segment(std::string_view text);

// The scheme of an absolute URL in lower case (RFC 3986 syntax: a letter,
// then letters, digits, "+", "-" or "."; then ":"), or nothing. Read by its
// syntax alone, so that any scheme (mailto:, javascript:) can be named.
std::optional<std::string> url_scheme(std::string_view text);

}  // namespace pelnara::base
