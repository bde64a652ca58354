// Serving of the page origin (from the registry) and of the asset origin
// (local files), shared by both shell implementations.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pelnara/shell/asset_registry.hpp"
#include "pelnara/shell/types.hpp"

namespace pelnara::shell {

inline constexpr std::string_view kScriptNoncePlaceholder = "__PELNARA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__PELNARA_STYLE_NONCE__";

struct Response {
  int status = 200;
  std::map<std::string, std::string> headers;  // includes Content-Type
  std::vector<std::uint8_t> body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Percent-decodes; fails on a malformed escape or a decoded NUL.
Result<std::string> percent_decode(std::string_view text);

// MIME type from the content's signature, else from the name's extension.
std::string mime_type(std::string_view name, std::span<const std::uint8_t> content);

// Adds sources to the directive `name` of a policy text ("a b; c d;").
std::string extend_csp(std::string_view policy, std::string_view directive, const std::vector<std::string>& sources);

// Answers a request path of the page origin (the path part of the URL, query
// and fragment already removed), with the fallbacks ending at index.html.
Result<Response> serve_page(const AssetRegistry& registry, std::string_view csp, std::string_view path);

// Resolves the path part of an asset URL to a local file path: decoded,
// absolute, free of NUL and of "." / ".." segments.
Result<std::filesystem::path> asset_path_from_url_path(std::string_view url_path);
// Serves a local file for the asset origin (any path: its scope is "**").
Result<Response> serve_asset_file(std::string_view url_path);

// The asset URL of a local path (what the page API's convertFileSrc gives).
std::string asset_url(std::string_view local_path);

}  // namespace pelnara::shell
