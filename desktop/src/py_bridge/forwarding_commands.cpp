/*
 * Holds the table of forwarded commands and turns a row plus the page's arguments into one Engine
 * call. forward_to_engine builds the body with forwarded_body and leaves signing, sending and
 * reading the reply to engine_request.
 */
#include "py_bridge/forwarding_commands.hpp"

#include "pelnara/base/result.hpp"
#include "py_bridge/engine_client.hpp"

namespace pelnara::py_bridge {

// Built on first use and never changed afterwards, so references and pointers to its rows stay
// valid. A new row is enough to add a command, since registration walks this table.
const std::vector<ForwardRoute>& forwarding_routes() {
  using B = ForwardBody;
  static const std::vector<ForwardRoute> routes{
      {"default_fill", "POST", "DefaultFill", B::Payload},
      {"swap_images", "GET", "swap-images", B::None},
      {"bg_change", "POST", "bg-change", B::Payload},
      {"change_image", "POST", "change-image", B::Payload},
      {"ai_magic", "POST", "ai-magic", B::Payload},
      {"album_export", "POST", "album-export", B::Payload},
      {"save_psd", "POST", "save-psd", B::Payload},
      {"save_manual_psd", "POST", "save-as-manual-psd", B::Payload},
      {"add_clip_or_text", "POST", "add-clip-or-text", B::Payload},
      {"photoshop_status", "GET", "photoshop-status", B::None},
      {"single_smooth_action", "POST", "smooth-image", B::Payload},
      {"bulk_process", "POST", "bulk-process", B::Payload},
      {"get_bulk_progress", "GET", "progress", B::None},
      {"stop_bulk_progress", "GET", "stop-bulk", B::None},
      {"start_psd_conversion", "POST", "psd-converter-start", B::Payload},
      {"check_psd_progress", "POST", "psd-converter-progress", B::TaskId},
      {"replace_image", "POST", "replace-image", B::Payload},
  };
  return routes;
}

// Compares the exact, case-sensitive name and returns null for a command that is not in the table.
// The pointer refers to the static table, so the caller must not free it.
const ForwardRoute* find_forwarding_route(std::string_view command) {
  for (const auto& route : forwarding_routes()) {
    if (route.command == command) return &route;
  }
  return nullptr;
}

std::optional<nlohmann::json> forwarded_body(const ForwardRoute& route, const nlohmann::json& args) {
  switch (route.body) {
    // A missing payload becomes JSON null, which is still a body and is sent as the text "null".
    // The contains check is needed because reading an absent key of a const object is undefined.
    case ForwardBody::Payload: return args.contains("payload") ? args["payload"] : nlohmann::json();
    // The page's "taskId" is renamed to "task_id". An absent one is sent as an empty string.
    case ForwardBody::TaskId: return nlohmann::json{{"task_id", args.value("taskId", std::string())}};
    case ForwardBody::None: break;
  }
  // No value at all, so the request goes out without a body.
  return std::nullopt;
}

Result<nlohmann::json> forward_to_engine(const app::AppState& state, const ForwardRoute& route,
                                         const nlohmann::json& args) {
  return engine_request(state, route.path, route.method, forwarded_body(route, args), std::nullopt);
}

}  // namespace pelnara::py_bridge
