#include "qr_album/commands.hpp"

#include "app/state.hpp"
#include "pelnara/base/url.hpp"
#include "pelnara_server/cloud_client.hpp"
#include "pelnara_server/session_adapter.hpp"
#include "qr_album/create_album.hpp"
#include "qr_album/lookups.hpp"
#include "qr_album/upload_worker.hpp"

namespace pelnara::qr_album {

using dispatcher::Args;
using dispatcher::CommandContext;
using dispatcher::Outcome;

void register_commands(dispatcher::Registry& registry) {
  registry.add_record_type(dispatcher::ArgType::AlbumRecord, [](const dispatcher::Json& value) -> Result<void> {
    auto parsed = parse_create_payload(value);
    if (!parsed) return fail(parsed.error());
    return {};
  });

  registry.add("create_qr_album", [](const Args& args, const CommandContext& ctx) -> Outcome {
    auto payload = parse_create_payload(args.json("payload"));
    if (!payload) return fail(payload.error());
    shell::App& app = ctx.app;
    auto saved = create_qr_album(app.app_data_dir(), *payload, [&app](const std::string& session_id) {
      app.spawn_blocking([&app, session_id] { album_upload_task(program_environment(app), session_id); });
    });
    if (!saved) return fail(saved.error());
    return dispatcher::Json(*saved);
  });

  for (const Lookup& lookup : kLookups) {
    registry.add(
        lookup.command,
        [lookup](const Args& args, const CommandContext& ctx) -> Outcome {
          std::string path = lookup.path;
          if (std::string_view(lookup.command) == "fetch_cities")
            path += base::escape_path_segment(args.text("stateCd"));
          const std::optional<dispatcher::Json> body =
              lookup.with_payload ? std::optional(args.json("payload")) : std::nullopt;
          cloud::AppStateSession session(ctx.app.state<app::AppState>());
          auto reply = cloud::cloud_request(session, body, path, lookup.method);
          if (!reply) return fail(reply.error());
          return *reply;
        },
        dispatcher::Waits::OnOtherProgram);
  }
}

}  // namespace pelnara::qr_album
