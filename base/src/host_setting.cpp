/*
 * Picks a base URL from an environment variable or a built-in default and returns it without
 * trailing slashes, or an error that names the setting. host_setting chooses the source, and
 * validate_host_setting puts both through the same checks, so a bad default is refused just like a
 * bad variable. The checks work in order on one trimmed copy, and the first that fails decides the
 * message.
 */
#include "pelnara/base/host_setting.hpp"

#include <cstdlib>

#include "pelnara/base/result.hpp"
#include "pelnara/base/text.hpp"
#include "pelnara/base/url.hpp"

namespace pelnara::base {

namespace {
tl::unexpected<std::string> refuse(std::string_view name, std::string_view why) {
  return fail(std::string(name) + " " + std::string(why));
}
}  // namespace

Result<std::string> validate_host_setting(std::string_view url, std::string_view name) {
  std::string value(url);
  while (!value.empty() && value.back() == '/') value.pop_back();
  for (unsigned char c : value)
    if (c <= 0x20 || c == 0x7F) return refuse(name, "contains white space or control characters");
  // Only the scheme test uses the lowered copy; the returned value keeps its letter case.
  const std::string low = ascii_lower(value);
  const bool https = low.starts_with("https://");
  const bool http = low.starts_with("http://");
  if (!https && !http) return refuse(name, "must start with https://");
  std::string_view rest = std::string_view(value).substr(https ? 8 : 7);
  if (rest.find_first_of("?#") != std::string_view::npos) return refuse(name, "must not carry a query or fragment");
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return refuse(name, "names no host");
  // A user-info part would make the real host hard to see.
  if (authority.find('@') != std::string_view::npos) return refuse(name, "must not carry user information");
  // Split here, not by libcurl's parser: it rewrites other forms of an IPv4
  // address (127.0.0.01, 2130706433) into dotted decimal, and a setting in
  // such a form is refused.
  std::string_view host = authority.front() == '['
                              ? authority.substr(0, authority.find(']') == std::string_view::npos
                                                        ? authority.size()
                                                        : authority.find(']') + 1)
                              : authority.substr(0, authority.find(':'));
  // The host arrives here without its port but with any brackets: "[::1]:8080" is judged as
  // "[::1]".
  if (transport_of(https ? "https" : "http", host) != Transport::allowed)
    return refuse(name,
                  "refused: plain http:// is only allowed for loopback hosts (127.0.0.0/8, localhost, [::1]); use "
                  "https://");
  return value;
}

Result<std::string> host_setting(const char* env, std::string_view built_in, std::string_view name) {
  const char* value = std::getenv(env);
  // A variable set to an empty string counts as unset.
  if (value != nullptr && *value != '\0') return validate_host_setting(value, name);
  return validate_host_setting(built_in, name);
}

}  // namespace pelnara::base
