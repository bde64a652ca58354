#include "config.hpp"

#include <cstdlib>

#include "pelnara/build_settings.hpp"

namespace pelnara::engine::config {

namespace {
bool is_loopback_host(std::string host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t dot = host.find('.', i);
    if (dot == std::string::npos) dot = host.size();
    std::string part = host.substr(i, dot - i);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::stoi(part) > 255) return false;
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}
}  // namespace

tl::expected<std::string, std::string> checked_base_url(const std::string& url) {
  bool https = url.starts_with("https://");
  bool http = url.starts_with("http://");
  if (!https && !http) return tl::unexpected("cloud URL must start with https:// : " + url);
  std::string authority = url.substr(https ? 8 : 7);
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string::npos) {
    return tl::unexpected("cloud URL must be a scheme and a host only: " + url);
  }
  if (http) {
    std::string host = authority;
    if (host.starts_with("[")) {
      host = host.substr(0, host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    if (!is_loopback_host(host)) return tl::unexpected("plain http is allowed for loopback hosts only: " + url);
  }
  return url;
}

tl::expected<std::string, std::string> server_url() {
  const char* over = std::getenv("PELNARA_CLOUD_URL");
  return checked_base_url(over && *over ? std::string(over) : std::string(build_settings::cloud_url));
}

}  // namespace pelnara::engine::config
