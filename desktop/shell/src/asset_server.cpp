/*
 * Turns URL paths into responses, from two sources: pages embedded in the registry and regular
 * files on disk. Both paths run through percent_decode and end in mime_type, which looks at the
 * bytes before the name. HTML pages are also rewritten on the way out: each nonce placeholder gets
 * a new value, and those nonces and the page's script hashes are merged into the policy header
 * sent with it. asset_url builds the URLs that asset_path_from_url_path takes apart again.
 */
#include "pelnara/shell/asset_server.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "pelnara/base/crypto.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::shell {

namespace {
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Folds eight random bytes, first byte highest, into one 64-bit number. Its decimal digits need no
// escaping, either in HTML or in the policy.
std::string fresh_nonce() {
  auto bytes = base::random_bytes(8);
  std::uint64_t value = 0;
  for (auto b : bytes) value = (value << 8) | b;
  return std::to_string(value);
}

bool starts(std::span<const std::uint8_t> c, std::string_view sig, std::size_t at = 0) {
  // The length is tested first, so memcmp stays inside short or empty content.
  return c.size() >= at + sig.size() && std::memcmp(c.data() + at, sig.data(), sig.size()) == 0;
}
}  // namespace

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the percent sign: "%4" at the end gives 2 >= 2 and fails, while
    // "%41" passes and becomes 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= text.size() || base::hex_value(text[i + 1]) < 0 || base::hex_value(text[i + 2]) < 0) {
      return fail("malformed percent escape");
    }
    out.push_back(char(base::hex_value(text[i + 1]) * 16 + base::hex_value(text[i + 2])));
    i += 2;
  }
  // Tested on the decoded text, so an escaped "%00" is caught as well as a literal NUL.
  if (out.find('\0') != std::string::npos) return fail("NUL in path");
  return out;
}

std::string mime_type(std::string_view name, std::span<const std::uint8_t> c) {
  using namespace std::string_view_literals;
  if (starts(c, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts(c, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts(c, "GIF87a"sv) || starts(c, "GIF89a"sv)) return "image/gif";
  // RIFF is a general container; its type tag comes after a four-byte size, hence offset 8.
  if (starts(c, "RIFF"sv) && starts(c, "WEBP"sv, 8)) return "image/webp";
  if (starts(c, "wOF2"sv)) return "font/woff2";
  if (starts(c, "wOFF"sv)) return "font/woff";
  if (starts(c, "%PDF-"sv)) return "application/pdf";
  // The sv suffix matters here: a plain C string would end at the first zero byte and match any
  // content.
  if (starts(c, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts(c, "ftyp"sv, 4)) return "video/mp4";
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // A dot before the last slash belongs to a folder, so "/a.b/c" has no extension. The extension
  // is lowered because the table below holds lower case.
  std::string ext = (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
                        ? std::string()
                        : lower(name.substr(dot + 1));
  static const std::pair<const char*, const char*> kByExtension[] = {
      {"css", "text/css"},          {"csv", "text/csv"},           {"html", "text/html"},
      {"htm", "text/html"},         {"ico", "image/vnd.microsoft.icon"}, {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"json", "application/json"},  {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},         {"rtf", "application/rtf"},    {"svg", "image/svg+xml"},
  };
  for (auto [e, type] : kByExtension) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

// Splits the policy at semicolons, adds the sources to the named directive and joins the parts
// again. "script-src 'self'" with the source 'nonce-5' becomes "script-src 'self' 'nonce-5';".
// Empty parts disappear, and the directive name must match exactly, including case.
std::string extend_csp(std::string_view policy, std::string_view directive, const std::vector<std::string>& sources) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // With a trailing semicolon, start equals the size for one last round; substr allows that and
  // yields an empty piece, which is skipped.
  while (start <= policy.size()) {
    auto semi = policy.find(';', start);
    auto piece = policy.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    auto first = piece.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      auto last = piece.find_last_not_of(" \t");
      parts.emplace_back(piece.substr(first, last - first + 1));
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  bool found = false;
  for (auto& part : parts) {
    auto name = part.substr(0, part.find(' '));
    if (name == directive) {
      for (const auto& s : sources) part += " " + s;
      found = true;
    }
  }
  // A directive the policy lacks is appended, but not with an empty source list.
  if (!found && !sources.empty()) {
    std::string part(directive);
    for (const auto& s : sources) part += " " + s;
    parts.push_back(part);
  }
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ' ';
    out += part + ";";
  }
  return out;
}

Result<Response> serve_page(const AssetRegistry& registry, std::string_view csp, std::string_view raw_path) {
  if (!raw_path.empty() && raw_path.back() == '/') raw_path.remove_suffix(1);
  // A path that does not decode names no asset: it falls through to index.html.
  auto decoded = percent_decode(raw_path);
  std::string path = decoded ? *decoded : std::string(raw_path);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  // Tried in order: "/about/" arrives here as "about" and tries "about", "about.html",
  // "about/index.html" and then "index.html". An unknown path therefore gets the start page, and
  // the failure at the end needs even that to be absent.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    std::string name = "/" + candidate;
    auto bytes = registry.get(name);
    if (!bytes) continue;
    Response response;
    response.headers["Content-Type"] = mime_type(name, *bytes);
    if (ends_with(name, ".html")) {
      std::string text(bytes->begin(), bytes->end());
      std::vector<std::string> script_sources, style_sources;
      for (auto [placeholder, into] : {std::pair{kScriptNoncePlaceholder, &script_sources},
                                       std::pair{kStyleNoncePlaceholder, &style_sources}}) {
        // Each occurrence gets a nonce of its own, and each one is recorded as a source. The
        // search resumes behind the inserted digits.
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
          std::string nonce = fresh_nonce();
          text.replace(at, placeholder.size(), nonce);
          at += nonce.size();
          into->push_back("'nonce-" + nonce + "'");
        }
      }
      // Hashes are looked up by the name that matched, not by the path requested, since a fallback
      // may have served another page.
      for (auto& h : registry.script_hashes(name)) script_sources.push_back(std::move(h));
      std::string policy = extend_csp(csp, "script-src", script_sources);
      // A page without style placeholders keeps the configured style-src untouched.
      if (!style_sources.empty()) policy = extend_csp(policy, "style-src", style_sources);
      response.headers["Content-Security-Policy"] = policy;
      response.body.assign(text.begin(), text.end());
    } else {
      response.body = std::move(*bytes);
    }
    return response;
  }
  return fail("asset not found: " + path);
}

Result<std::filesystem::path> asset_path_from_url_path(std::string_view url_path) {
  // Only the separator after the origin goes; the file's own leading slash comes from the decoded
  // part. "/%2Fhome%2Fa.png" becomes "%2Fhome%2Fa.png" and then "/home/a.png".
  if (!url_path.empty() && url_path.front() == '/') url_path.remove_prefix(1);
  auto decoded = percent_decode(url_path);
  if (!decoded) return fail("invalid asset path: " + decoded.error());
  const std::string& path = *decoded;
  if (path.empty() || path.front() != '/') return fail("asset path must be absolute: " + path);
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto segment = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Segments are compared after decoding, so "%2E%2E" is refused like a plain "..". Names such
    // as "..a" are allowed, because the whole segment must match.
    if (segment == "." || segment == "..") return fail("asset path must not contain . or ..: " + path);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return std::filesystem::path(path);
}

Result<Response> serve_asset_file(std::string_view url_path) {
  auto path = asset_path_from_url_path(url_path);
  if (!path) return fail(path.error());
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined is reported as not
  // found, as is a folder.
  if (!std::filesystem::is_regular_file(*path, ec)) return fail("asset not found: " + path->string());
  auto content = base::read_file(*path);
  if (!content) return fail(content.error());
  Response response;
  response.body.assign(content->begin(), content->end());
  response.headers["Content-Type"] = mime_type(path->string(), response.body);
  // Pages draw local photos on canvases; without this they would be tainted.
  response.headers["Access-Control-Allow-Origin"] = "*";
  return response;
}

std::string asset_url(std::string_view local_path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = std::string(kAssetOrigin) + "/";
  // Slashes are escaped too, so the whole local path travels as one segment: "/a b" ends up as
  // "/%2Fa%20b" behind the origin.
  for (unsigned char c : local_path) {
    // The characters encodeURIComponent leaves alone.
    if (std::isalnum(c) || (c != 0 && std::strchr("-_.!~*'()", c))) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace pelnara::shell
