/*
 * Answers five sheet edits by rendering a script for each and running it through Photoshop's
 * DoJavaScript call. Three handlers hand their script to run_on_cached, which throws on failure,
 * so their success reply is reached only after the script ran. The other two place the call
 * themselves and report trouble as a reply with status false; one attaches its own object, the
 * other takes the cached one.
 */
#include "editing_routes.hpp"

#include <filesystem>

#include "pelnara/engine/photoshop.hpp"
#include "pelnara/engine/photoshop_scripts.hpp"
#include "photoshop_calls.hpp"

namespace pelnara::engine::routes {

using http::Body;
using http::Reply;
using http::Request;
using http::Router;

namespace {

Reply swap(Request&) {
  run_on_cached(photoshop::render_swap_images(), "swap-images");
  return status_reply(true, "message", "Swapped Successfully");
}

Reply bg_change(Request& request) {
  run_on_cached(photoshop::render_bg_change(request.body()), "bg-change");
  return status_reply(true, "message", "Background Swapped");
}

Reply change_image(Request& request) {
  run_on_cached(photoshop::render_change_image(request.body()), "change-image");
  return status_reply(true, "message", "Image Changed Successfully");
}

// Runs on an object attached for this request; the cached one is left alone.
Reply ai_magic(Request& request) {
  // A script that cannot be rendered, a failed attach and a failed call share one answer, so the
  // caller sees status false here instead of the fault run_on_cached would raise.
  auto failed = [] { return status_reply(false, "message", "Execution Failed."); };
  auto script = photoshop::render_ai_magic(request.body());
  if (!script) return failed();
  auto app = photoshop::get_photoshop_app();
  if (!app || !app->call("DoJavaScript", *script)) return failed();
  return status_reply(true, "message", "AI Magic Applied Successfully");
}

Reply add_clip_or_text(Request& request) {
  auto field = request.body().find("path");
  // The type is tested before get, which throws on a value that is not a string.
  std::string path = field != request.body().end() && field->is_string() ? field->get<std::string>() : "";
  std::error_code ec;
  // With an error_code exists does not throw: a path that cannot be examined counts as missing.
  if (!std::filesystem::exists(path, ec)) return status_reply(false, "message", "Data not available.");
  auto app = photoshop::attachment().current();
  if (!app || !app->call("DoJavaScript", photoshop::render_add_clip_or_text(path)))
    return status_reply(false, "message", "Something went wrong.");
  // The same text as the manual PSD save answers.
  return status_reply(true, "msg", "Manual PSD Saved Successfully");
}

}  // namespace

void add_editing_routes(Router& router) {
  router.get("/swap-images", swap, {.summary = "Swap the two selected photos between their frames"});
  router.post("/bg-change", bg_change,
              {.body = Body::JsonObject, .summary = "Replace the sheet's background with an image picked from bg_path"});
  router.post("/change-image", change_image,
              {.body = Body::JsonObject, .summary = "Replace the photo of the active frame with photoPath"});
  router.post("/ai-magic", ai_magic,
              {.body = Body::JsonObject,
               .summary = "Fill the photos of photosInfo into the selected frames (photosInfo, smart_object)"});
  router.post("/add-clip-or-text", add_clip_or_text,
              {.body = Body::JsonObject, .summary = "Add clip or text art picked from the folder path"});
}

}  // namespace pelnara::engine::routes
