/*
 * Registers the single command that copies the selected photos, and binds its progress sink to the
 * application, so that each progress event leaves through app.emit while the copy is still
 * running.
 */
#include "extract_selected_images/commands.hpp"

#include "dispatcher/dispatcher.hpp"
#include "extract_selected_images/copy_selected_images.hpp"

namespace pelnara::extract_selected_images {

void register_commands(dispatcher::Registry& registry) {
  registry.add("copy_selected_images", [](const dispatcher::Args& a, const dispatcher::CommandContext& ctx) {
    auto& app = ctx.app;
    return copy_selected_images(
        a.text("projectRootStr"),
        [&app](const std::string& event, const nlohmann::json& payload) { app.emit(event, payload); });
  });
}

}  // namespace pelnara::extract_selected_images
