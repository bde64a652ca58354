/*
 * Splits a URL with plain text searches; text without "://" gives three empty parts.
 */
#pragma once
#include <string>
#include <string_view>

namespace pelnara::shell::detail {

// scheme://host/path?query#fragment, split without decoding; the query and
// fragment are dropped.
struct UrlParts {
  std::string scheme, host, path;
};
inline UrlParts split_url(std::string_view url) {
  UrlParts parts;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return parts;
  parts.scheme = std::string(url.substr(0, colon));
  auto rest = url.substr(colon + 3);
  auto slash = rest.find('/');
  parts.host = std::string(rest.substr(0, slash));
  // Without a slash after the host the path is "/".
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  auto cut = path.find_first_of("?#");
  parts.path = std::string(path.substr(0, cut));
  return parts;
}

}  // namespace pelnara::shell::detail
