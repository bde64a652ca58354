#include "routes.hpp"

#include "bridge_check.hpp"
#include "editing_routes.hpp"
#include "export_routes.hpp"
#include "pelnara/base/console.hpp"
#include "pelnara/engine/photoshop.hpp"
#include "pelnara/engine/photoshop_scripts.hpp"

namespace pelnara::engine::routes {

namespace console = base::console;
using http::Body;
using http::EndpointFault;
using http::Reply;
using http::Request;
using http::RequestCheck;
using http::Router;
using http::Runs;

namespace {

// The reply of /DefaultFill when the cached object went away after the
// check: the same message, with the boolean false.
Reply not_responding_during_fill() {
  Json body;
  body["status"] = false;
  body["msg"] = photoshop::kNotRespondingMessage;
  return Reply::json(body);
}

Reply default_fill(Request& request) {
  auto fill = photoshop::render_default_fill(request.body());
  // A body that yields no script is a fault, while a Photoshop lost after the check gets an
  // ordinary reply, so the caller can tell the two apart.
  if (!fill) throw EndpointFault("DefaultFill: " + fill.error());
  if (fill->kind == photoshop::DefaultFillScript::Kind::custom_page) console::out_line(console::printable(fill->log_line));
  auto app = photoshop::attachment().current();
  if (!app) return not_responding_during_fill();
  if (auto result = app->call("DoJavaScript", fill->script); !result)
    throw EndpointFault("DoJavaScript failed: " + result.error());
  Json body;
  body["status"] = true;
  body["msg"] = "";
  return Reply::json(body);
}

// Any failure answers null: the export window polls this to learn whether
// Photoshop is there at all.
Reply photoshop_status(Request&) {
  auto app = photoshop::attachment().current();
  if (!app) return Reply::json(nullptr);
  auto result = app->call("DoJavaScript", photoshop::render_photoshop_status());
  if (!result) return Reply::json(nullptr);
  return Reply::json(photoshop::parse_version_result(*result));
}

}  // namespace

Reply photoshop_error_handler() { return Reply::json(photoshop::photoshop_error_body()); }

RequestCheck verify_photoshop() {
  return {"verify_photoshop", Runs::InWorkPlace, [](Request&) -> std::optional<Reply> {
            // A returned reply ends the request with the not-responding body; nullopt lets it go
            // on to the handler.
            if (auto verified = photoshop::verify_photoshop(); !verified) return photoshop_error_handler();
            return std::nullopt;
          }};
}

Router make_router() {
  photoshop::attachment().clear();
  Router router("router");
  router.add_check(bridge_check::verify_bridge_signature());
  router.add_check(verify_photoshop());
  router.on_fault<photoshop::PhotoshopError>(
      [](const photoshop::PhotoshopError&) { return photoshop_error_handler(); });
  router.get("/photoshop-status", photoshop_status,
             {.summary = "Photoshop's name, version and marketing year; null when it does not answer"});
  router.post("/DefaultFill", default_fill,
              {.body = Body::JsonObject,
               .summary = "Fill a stock template or a custom-theme page with photos (photos, templatePath, "
                          "photoinfo, size, resolution, save_option, smart_object)"});
  add_editing_routes(router);
  add_export_routes(router);
  return router;
}

}  // namespace pelnara::engine::routes
