// The generated context: configuration, resolved capability and the asset
// registry, built once at start and read-only afterwards.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelnara/shell/asset_registry.hpp"
#include "pelnara/shell/capability.hpp"
#include "pelnara/shell/window.hpp"

namespace pelnara::shell {

struct SemanticVersion {
  int major = 0, minor = 0, patch = 0;
};

struct Config {
  std::string product_name;
  std::string version;
  SemanticVersion semver;
  std::string identifier;
  std::vector<WindowOptions> windows;  // created at start
  std::string csp;
  Json plugins = Json::object();  // per-plug-in settings
  std::vector<std::uint8_t> default_icon_rgba;  // 32 x 32
  Json package = Json::object();

  static Result<Config> parse(std::string_view app_json);
};

struct Context {
  Config config;
  Capability capability;
  std::shared_ptr<const AssetRegistry> assets;
};

// The context packed into a registry: its raw entries "app_config",
// "capability" and "default_icon" (32 x 32 RGBA) and its files.
Result<Context> context_from_registry(const RegistryTables& tables);

}  // namespace pelnara::shell
