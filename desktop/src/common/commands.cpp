/*
 * Binds command names to the functions that do the work. Each handler takes its arguments out of
 * Args, passes the App from the context and returns the function's result or error as the Outcome.
 * The handlers capture nothing, so calls share state only through the App.
 */
#include "common/commands.hpp"

#include "common/cloud_info.hpp"
#include "common/project_commands.hpp"

namespace pelnara::common {

using dispatcher::Args;
using dispatcher::CommandContext;
using dispatcher::Outcome;

void register_commands(dispatcher::Registry& registry) {
  // Every body waits for the cloud, the Engine or the browser opener.
  const auto waits = dispatcher::Waits::OnOtherProgram;
  // Listing also wakes the sync worker, so this read has a side effect.
  registry.add(
      "db_get_projects", [](const Args&, const CommandContext& ctx) -> Outcome { return db_get_projects(ctx.app); },
      waits);
  registry.add(
      "db_create_project",
      [](const Args& args, const CommandContext& ctx) -> Outcome {
        // The opener holds a reference to the App; it is built for each call and used before the
        // call returns.
        return db_create_project(ctx.app, args.json("payload"), system_browser(ctx.app));
      },
      waits);
  // The same payload goes to the cloud and then to the Engine; a refusal by the cloud leaves the
  // Engine's row as it was.
  registry.add(
      "db_update_project",
      [](const Args& args, const CommandContext& ctx) -> Outcome {
        return db_update_project(ctx.app, args.json("payload"));
      },
      waits);
  // Unlike update, a cloud reply with a status other than "success" does not stop the local
  // delete; only a failed request does.
  registry.add(
      "db_delete_project",
      [](const Args& args, const CommandContext& ctx) -> Outcome {
        return db_delete_project(ctx.app, args.json("payload"));
      },
      waits);
  registry.add(
      "start_cloud_sync",
      [](const Args& args, const CommandContext& ctx) -> Outcome {
        return start_cloud_sync(ctx.app, args.json("payload"));
      },
      waits);
  // The argument is "projectId" here, but the Engine receives it as "project_id".
  registry.add(
      "get_sync_status",
      [](const Args& args, const CommandContext& ctx) -> Outcome {
        return get_sync_status(ctx.app, args.text("projectId"));
      },
      waits);
  registry.add(
      "fetch_function_type",
      [](const Args&, const CommandContext& ctx) -> Outcome { return cloud_lookup(ctx.app, kFunctionTypePath); },
      waits);
  registry.add(
      "fetch_cloud_info",
      [](const Args&, const CommandContext& ctx) -> Outcome { return cloud_lookup(ctx.app, kCloudInfoPath); }, waits);
  registry.add(
      "get_qr_code",
      [](const Args& args, const CommandContext& ctx) -> Outcome {
        // The "bucket" argument is used as the project id and escaped into one path segment.
        return cloud_lookup(ctx.app, qr_code_path(args.text("bucket")));
      },
      waits);
  // Added without `waits`, since the body sends no request to the cloud or the Engine. The text is
  // wrapped as a JSON string to fit the Outcome.
  registry.add("get_base_url", [](const Args&, const CommandContext& ctx) -> Outcome {
    auto url = get_base_url(ctx.app);
    if (!url) return fail(url.error());
    return nlohmann::json(*url);
  });
}

}  // namespace pelnara::common
