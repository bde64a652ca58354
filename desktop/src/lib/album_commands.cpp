#include "lib/album_commands.hpp"

#include "lib/templates.hpp"
#include "lib/thumbnails.hpp"

namespace pelnara::lib {

using dispatcher::Args;
using dispatcher::CommandContext;

void register_album_workspace_commands(dispatcher::Registry& registry) {
  // Waits for its photo tasks, which decode on the shell's pool for blocking
  // work, so it never holds the workers those tasks would need.
  registry.add("get_thumbnails", [](const Args& a, const CommandContext& ctx) {
    auto& app = ctx.app;
    return get_thumbnails(a.text("folderPath"),
                          [&app](std::function<void()> task) { app.spawn_blocking(std::move(task)); });
  });
  registry.add("get_templates", [](const Args& a, const CommandContext&) { return get_templates(a.text("basePath")); });
  registry.add("load_favorite_template",
               [](const Args& a, const CommandContext&) { return load_favorite_template(a.text("folderPath")); });
  registry.add("save_favorite_template", [](const Args& a, const CommandContext&) {
    return save_favorite_template(a.text("folderPath"), a.json("favArray"));
  });
  registry.add("mark_templates_used", [](const Args& a, const CommandContext&) {
    return mark_templates_used(a.text("folderPath"), a.text_list("templatePaths"));
  });
  registry.add("mark_templates_unused", [](const Args& a, const CommandContext&) {
    return mark_templates_unused(a.text("folderPath"), a.text_list("templatePaths"));
  });
}

}  // namespace pelnara::lib
