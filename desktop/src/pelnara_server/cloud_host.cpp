#include "pelnara_server/cloud_host.hpp"

#include <cstdlib>

#include "pelnara/build_settings.hpp"

namespace pelnara::cloud {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (true) {
    std::size_t dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts++ == 0) first = value;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

bool is_loopback_host(std::string_view authority) {
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = lower(authority.substr(0, close + 1));
    return host == "[::1]";
  }
  host = lower(authority.substr(0, authority.find(':')));
  return host == "localhost" || is_ipv4_loopback(host);
}

}  // namespace

tl::expected<std::string, std::string> validate_cloud_host(std::string_view url) {
  std::string value(url);
  while (!value.empty() && value.back() == '/') value.pop_back();
  for (unsigned char c : value)
    if (c <= 0x20 || c == 0x7F) return tl::unexpected(std::string("Cloud host setting contains white space or control characters"));

  const std::string low = lower(value);
  const bool https = low.starts_with("https://");
  const bool http = low.starts_with("http://");
  if (!https && !http) return tl::unexpected(std::string("Cloud host setting must start with https://"));
  std::string_view rest = std::string_view(value).substr(https ? 8 : 7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return tl::unexpected(std::string("Cloud host setting names no host"));
  // A user-info part would make the real host hard to see.
  if (authority.find('@') != std::string_view::npos)
    return tl::unexpected(std::string("Cloud host setting must not carry user information"));
  if (http && !is_loopback_host(authority))
    return tl::unexpected(std::string(
        "Cloud host setting refused: plain http:// is only allowed for loopback hosts (127.0.0.0/8, localhost, "
        "[::1]); use https://"));
  return value;
}

tl::expected<std::string, std::string> cloud_host() {
  const char* env = std::getenv("PELNARA_CLOUD_URL");
  if (env != nullptr && *env != '\0') return validate_cloud_host(env);
  return validate_cloud_host(build_settings::cloud_url);
}

}  // namespace pelnara::cloud
