#include "pelnara/base/host_setting.hpp"

#include <charconv>
#include <cstdlib>

#include "pelnara/base/result.hpp"

namespace pelnara::base {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
tl::unexpected<std::string> refuse(std::string_view name, std::string_view why) {
  return fail(std::string(name) + " " + std::string(why));
}
}  // namespace

bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  int parts = 0;
  std::string_view rest = h;
  while (true) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Leading zeros are refused because some parsers read them as octal, where 010 means 8.
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() || value > 255 ||
        (part.size() > 1 && part[0] == '0'))
      return false;
    if (parts == 0 && value != 127) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Short forms such as 127.1 have too few parts and do not count as loopback.
  return parts == 4;
}

Result<std::string> validate_host_setting(std::string_view url, std::string_view name) {
  std::string value(url);
  while (!value.empty() && value.back() == '/') value.pop_back();
  for (unsigned char c : value)
    if (c <= 0x20 || c == 0x7F) return refuse(name, "contains white space or control characters");
  // Lower case serves only to recognise the scheme; the returned value keeps its spelling.
  const std::string low = lower(value);
  const bool https = low.starts_with("https://");
  const bool http = low.starts_with("http://");
  if (!https && !http) return refuse(name, "must start with https://");
  std::string_view rest = std::string_view(value).substr(https ? 8 : 7);
  if (rest.find_first_of("?#") != std::string_view::npos) return refuse(name, "must not carry a query or fragment");
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return refuse(name, "names no host");
  // A user-info part would make the real host hard to see.
  if (authority.find('@') != std::string_view::npos) return refuse(name, "must not carry user information");
  // Cuts off the port: "[::1]:8080" gives "[::1]" and "localhost:80" gives "localhost". Without a
  // closing bracket the whole authority is kept, which cannot match a loopback host.
  std::string_view host = authority.front() == '['
                              ? authority.substr(0, authority.find(']') == std::string_view::npos
                                                        ? authority.size()
                                                        : authority.find(']') + 1)
                              : authority.substr(0, authority.find(':'));
  if (http && !is_loopback_host(host))
    return refuse(name,
                  "refused: plain http:// is only allowed for loopback hosts (127.0.0.0/8, localhost, [::1]); use "
                  "https://");
  return value;
}

Result<std::string> host_setting(const char* env, std::string_view built_in, std::string_view name) {
  const char* value = std::getenv(env);
  // An empty variable counts as unset. An invalid one is an error and does not fall back to the
  // built-in value.
  if (value != nullptr && *value != '\0') return validate_host_setting(value, name);
  return validate_host_setting(built_in, name);
}

}  // namespace pelnara::base
