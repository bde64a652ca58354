/*
 * Saves work out of Photoshop in three ways, each by rendering a script and running it with
 * DoJavaScript. The two PSD saves go through run_on_cached and share the object the router's check
 * left cached, while the album export attaches its own. In all three a script failure leaves the
 * handler as an EndpointFault, so a success reply is built only after the call returned without
 * error.
 */
#include "export_routes.hpp"

#include <filesystem>

#include "pelnara/engine/photoshop.hpp"
#include "pelnara/engine/photoshop_scripts.hpp"
#include "photoshop_calls.hpp"

namespace pelnara::engine::routes {

using http::Body;
using http::EndpointFault;
using http::Reply;
using http::Request;
using http::Router;

namespace {

Reply save_psd(Request& request) {
  auto field = request.body().find("save_path");
  std::string folder = field != request.body().end() && field->is_string() ? field->get<std::string>() : "";
  std::error_code ec;
  // A folder that is not set or not there is answered as text for the user before anything is
  // rendered, not raised as a fault.
  if (folder.empty() || !std::filesystem::exists(folder, ec))
    return status_reply(false, "msg", "Set Save PSD Path in Settings...");
  run_on_cached(photoshop::render_save_psd(folder, request.body()), "save-psd");
  return status_reply(true, "msg", "PSD Saved Successfully");
}

Reply save_manual_psd(Request& request) {
  run_on_cached(photoshop::render_compile_psd(request.body()), "save-as-manual-psd");
  return status_reply(true, "msg", "Manual PSD Saved Successfully");
}

// Runs on an object attached for this request; the cached one is left alone.
// The export window does not wait for the reply: the outcome is told in
// Photoshop.
Reply album_export(Request& request) {
  auto script = photoshop::render_album_export(request.body());
  // Unlike /ai-magic, which answers status false, each of the three steps here throws on failure,
  // with text naming the step.
  if (!script) throw EndpointFault("album-export: " + script.error());
  auto app = photoshop::get_photoshop_app();
  if (!app) throw EndpointFault("album-export: no Photoshop to attach");
  if (auto result = app->call("DoJavaScript", *script); !result)
    throw EndpointFault("album-export: DoJavaScript failed: " + result.error());
  return Reply::json(nullptr);
}

}  // namespace

void add_export_routes(Router& router) {
  router.post("/album-export", album_export,
              {.body = Body::JsonObject,
               .summary = "Build, fill and save every sheet of the album marked for export (path, width, height, "
                          "res, smart_object, jpg, data)"});
  router.post("/save-psd", save_psd,
              {.body = Body::JsonObject,
               .summary = "Save the open sheet as the next numbered PSD of save_path, with a JPEG in JPG/ when "
                          "save_with_jpg (auto_save)"});
  router.post("/save-as-manual-psd", save_manual_psd,
              {.body = Body::JsonObject, .summary = "Compile the designed sheet as a custom theme of data_path"});
}

}  // namespace pelnara::engine::routes
