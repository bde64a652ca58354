/*
 * Funnels DoJavaScript calls on the cached object through one function that throws an
 * EndpointFault on each failure, with the endpoint's name in front, so callers can answer success
 * right after it returns.
 */
#include "photoshop_calls.hpp"

#include "pelnara/engine/photoshop.hpp"

namespace pelnara::engine::routes {

http::Reply status_reply(bool status, const char* key, const char* text) {
  Json body;
  body["status"] = status;
  body[key] = text;
  return http::Reply::json(body);
}

void run_on_cached(const Result<std::string>& script, std::string_view endpoint) {
  if (!script) throw http::EndpointFault(std::string(endpoint) + ": " + script.error());
  auto app = photoshop::attachment().current();
  if (!app) throw http::EndpointFault(std::string(endpoint) + ": Photoshop went away after the check");
  if (auto result = app->call("DoJavaScript", *script); !result)
    throw http::EndpointFault(std::string(endpoint) + ": DoJavaScript failed: " + result.error());
}

}  // namespace pelnara::engine::routes
