#include "documentation.hpp"

#include <string>
#include <string_view>

#include "dispatch.hpp"
#include "pelnara/build_settings.hpp"

namespace pelnara::engine::http {

namespace {

// Works in one pass over the characters, so an ampersand added by a replacement is not escaped
// again. Single quotes stay as they are; docs_page puts the result into element text.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string docs_page(const std::vector<Router>& routers, bool detailed) {
  const Json description = openapi(routers);
  std::string title = description["info"]["title"].get<std::string>() + (detailed ? " - ReDoc" : " - Docs");
  std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
                     "</title></head><body>\n<h1>" + html_escape(title) + "</h1>\n<p>Version " +
                     html_escape(description["info"]["version"].get<std::string>()) +
                     ". Machine-readable description: <a href=\"/openapi.json\">/openapi.json</a>.</p>\n";
  html += "<table border=\"1\"><tr><th>Method</th><th>Path</th><th>Router</th><th>Summary</th><th>Body</th></tr>\n";
  for (const auto& router : routers) {
    for (const auto& route : router.routes()) {
      const Body kind = route.options.body;
      std::string body = kind == Body::None ? "none" : kind == Body::JsonObject ? "JSON object" : "model";
      // Only the detailed page spells out the members, for example "model: token (string)".
      if (detailed && kind == Body::Model) {
        body += ":";
        for (const auto& f : route.options.model) body += " " + f.name + " (" + kind_name(f.kind) + ")";
      }
      html += "<tr><td>" + route.method + "</td><td>/" + html_escape(route.name) + "</td><td>" +
              html_escape(router.name()) + "</td><td>" + html_escape(route.options.summary) + "</td><td>" +
              html_escape(body) + "</td></tr>\n";
    }
  }
  html += "</table>\n";
  if (detailed) {
    html += "<p>Routers with checks:";
    for (const auto& router : routers) {
      html += " " + html_escape(router.name()) + " [";
      // A router without checks appears with empty brackets.
      for (std::size_t i = 0; i < router.checks().size(); ++i)
        html += (i ? ", " : "") + html_escape(router.checks()[i].name);
      html += "]";
    }
    html += ".</p>\n";
  }
  html += "</body></html>\n";
  return html;
}

}  // namespace

Json openapi(const std::vector<Router>& routers) {
  Json paths = Json::object();
  for (const auto& router : routers) {
    const bool signed_router = !router.checks().empty();
    for (const auto& route : router.routes()) {
      Json op = {
          {"tags", Json::array({router.name()})}, {"summary", route.options.summary}, {"operationId", route.name}};
      if (signed_router) {
        Json parameters = Json::array();
        for (const char* h : {"X-Bridge-Nonce", "X-Bridge-Signature"}) {
          parameters.push_back({{"name", h}, {"in", "header"}, {"required", true}, {"schema", {{"type", "string"}}}});
        }
        op["parameters"] = parameters;
      }
      if (route.options.body != Body::None) {
        Json schema = {{"type", "object"}};
        if (route.options.body == Body::Model) {
          Json properties = Json::object();
          Json required = Json::array();
          for (const auto& f : route.options.model) {
            properties[f.name] = {{"type", kind_name(f.kind)}};
            if (f.kind == ModelField::Kind::StringList || f.kind == ModelField::Kind::PathList)
              properties[f.name]["items"] = {{"type", "string"}};
            if (f.required) required.push_back(f.name);
          }
          schema["properties"] = properties;
          schema["required"] = required;
        }
        op["requestBody"] = {{"required", true}, {"content", {{"application/json", {{"schema", schema}}}}}};
      }
      Json responses = {{"200", {{"description", "Successful Response"}}}};
      if (signed_router) responses["403"] = {{"description", "Bridge check refused the request"}};
      if (route.options.body != Body::None) responses["422"] = {{"description", "Validation Error"}};
      op["responses"] = responses;
      paths["/" + route.name][ascii_lower(route.method)] = op;
    }
  }
  return Json{{"openapi", "3.1.0"},
              {"info", {{"title", "Pelnara Engine"}, {"version", std::string(build_settings::app_version)}}},
              {"paths", paths}};
}

// The handlers keep a reference to the list, not a copy, so routers included later show up too,
// but the list must outlive this router. No checks are added, so openapi() lists these routes
// without the headers or a 403.
Router documentation_router(const std::vector<Router>& routers) {
  Router docs("documentation");
  docs.get("/openapi.json", [&routers](Request&) { return Reply::json(openapi(routers)); },
           {.runs = Runs::Inline, .summary = "This description"});
  docs.get("/docs",
           [&routers](Request&) { return Reply::text(docs_page(routers, false), 200, "text/html; charset=utf-8"); },
           {.runs = Runs::Inline, .summary = "Route overview"});
  docs.get("/redoc",
           [&routers](Request&) { return Reply::text(docs_page(routers, true), 200, "text/html; charset=utf-8"); },
           {.runs = Runs::Inline, .summary = "Route reference"});
  return docs;
}

}  // namespace pelnara::engine::http
