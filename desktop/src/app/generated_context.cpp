#include "app/generated_context.hpp"

namespace pelnara::generated {
extern const pelnara::shell::RegistryTables registry;
}

namespace pelnara::app {

shell::Result<shell::Context> context_from_registry(const shell::RegistryTables& tables) {
  auto assets = std::make_shared<const shell::AssetRegistry>(tables);
  auto config_text = assets->raw("app_config");
  auto capability_text = assets->raw("capability");
  auto icon = assets->raw("default_icon");
  if (!config_text || !capability_text || !icon) return shell::fail("the generated context is incomplete");
  auto config = shell::Config::parse(*config_text);
  if (!config) return shell::fail(config.error());
  if (icon->size() != 32 * 32 * 4) return shell::fail("the default icon must be 32 x 32 RGBA");
  config->default_icon_rgba.assign(icon->begin(), icon->end());
  auto capability = shell::Capability::parse(*capability_text);
  if (!capability) return shell::fail(capability.error());
  return shell::Context{std::move(*config), std::move(*capability), std::move(assets)};
}

shell::Result<shell::Context> generated_context() { return context_from_registry(generated::registry); }

}  // namespace pelnara::app
