#include "dispatch.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "fault_text.hpp"
#include "pelnara/base/console.hpp"
#include "work_places.hpp"

namespace pelnara::engine::http {

namespace console = base::console;
namespace {

// Points into the caller's routers vector, so it is valid only while that vector stays unchanged.
struct RouteRef {
  const Router* router;
  const Route* route;
};

// The view borrows the request and the route name and lives for a single dispatch call. dispatch
// fills body_ only after validation, so a check that calls body() sees null.
class HttpRequestView : public Request {
 public:
  HttpRequestView(const httplib::Request& http, std::string_view endpoint) : http_(http), endpoint_(endpoint) {}

  std::string_view method() const override { return http_.method; }
  std::string_view path() const override { return http_.path; }
  std::string_view endpoint() const override { return endpoint_; }
  std::optional<std::string> header(const std::string& name) const override {
    if (!http_.has_header(name)) return std::nullopt;
    return http_.get_header_value(name);
  }
  const Json& body() const override { return body_; }
  void start_after_reply(std::function<void()> job) override { jobs_.push_back(std::move(job)); }

  Json body_;
  JobsAfterReply jobs_;

 private:
  const httplib::Request& http_;
  std::string_view endpoint_;
};

// Matches the whole path exactly, without its leading slash, and keeps router order, then route
// order. A bare "/" yields nothing. One path can give several results, for example a GET and a
// POST route.
std::vector<RouteRef> routes_at(const std::vector<Router>& routers, std::string_view path) {
  std::vector<RouteRef> found;
  if (path.size() < 2 || path.front() != '/') return found;
  std::string_view name = path.substr(1);
  for (const auto& router : routers) {
    for (const auto& route : router.routes()) {
      if (route.name == name) found.push_back({&router, &route});
    }
  }
  return found;
}

// loc is the way to the bad value: ["body", "tags", 2] means the third item of the member tags.
Json problem(std::string type, Json loc, std::string msg) {
  return Json{{"type", std::move(type)}, {"loc", std::move(loc)}, {"msg", std::move(msg)}};
}

Reply unprocessable(Json problems) { return Reply::json(Json{{"detail", std::move(problems)}}, 422); }

// No Content-Type, application/json or application/<x>+json.
bool is_json_content(const httplib::Request& req) {
  if (!req.has_header("Content-Type")) return true;
  std::string type = ascii_lower(req.get_header_value("Content-Type"));
  // Parameters are cut off first: "application/json; charset=utf-8" ends up as "application/json".
  // Without a semicolon find gives npos and substr keeps the whole text.
  type = type.substr(0, type.find(';'));
  auto first = type.find_first_not_of(" \t");
  auto last = type.find_last_not_of(" \t");
  if (first == std::string::npos) return false;
  type = type.substr(first, last - first + 1);
  if (type == "application/json") return true;
  return type.starts_with("application/") && type.ends_with("+json");
}

bool has_kind(const Json& v, ModelField::Kind kind) {
  switch (kind) {
    case ModelField::Kind::String:
    case ModelField::Kind::Path:
    case ModelField::Kind::AnyPath: return v.is_string();
    case ModelField::Kind::Integer: return v.is_number_integer();
    case ModelField::Kind::Number: return v.is_number();
    case ModelField::Kind::Boolean: return v.is_boolean();
    case ModelField::Kind::Array:
    case ModelField::Kind::StringList:
    case ModelField::Kind::PathList: return v.is_array();
    case ModelField::Kind::Object: return v.is_object();
  }
  return false;
}

bool is_list(ModelField::Kind kind) {
  return kind == ModelField::Kind::StringList || kind == ModelField::Kind::PathList;
}

// The problem of a path text (`text` a JSON string) at `loc`, if any.
std::optional<Json> path_problem(const Json& text, bool absolute, Json loc) {
  const auto& path = text.get_ref<const std::string&>();
  if (path.find('\0') != std::string::npos)
    return problem("path_nul", std::move(loc), "Input should be a path without a NUL character");
  if (absolute && !path.starts_with('/'))
    return problem("path_absolute", std::move(loc), "Input should be an absolute path");
  return std::nullopt;
}

// The problems of a body against its route's declaration; empty when none.
Json validate_body(const Route& route, const std::optional<Json>& parsed, bool present) {
  Json problems = Json::array();
  if (!present) {
    problems.push_back(problem("missing", Json::array({"body"}), "Field required"));
    return problems;
  }
  if (!parsed || !parsed->is_object()) {
    problems.push_back(problem("dict_type", Json::array({"body"}), "Input should be a valid dictionary"));
    return problems;
  }
  if (route.options.body == Body::Model) {
    for (const auto& field : route.options.model) {
      auto it = parsed->find(field.name);
      if (it == parsed->end()) {
        if (field.required) problems.push_back(problem("missing", Json::array({"body", field.name}), "Field required"));
      } else if (!has_kind(*it, field.kind)) {
        problems.push_back(is_list(field.kind)
                               ? problem("list_type", Json::array({"body", field.name}), "Input should be a valid list")
                               : problem(std::string(kind_name(field.kind)) + "_type",
                                         Json::array({"body", field.name}),
                                         std::string("Input should be a valid ") + kind_name(field.kind)));
      } else if (is_list(field.kind)) {
        for (std::size_t i = 0; i < it->size(); ++i) {
          const Json loc = Json::array({"body", field.name, i});
          if (!(*it)[i].is_string()) {
            problems.push_back(problem("string_type", loc, "Input should be a valid string"));
          } else if (field.kind == ModelField::Kind::PathList) {
            if (auto bad = path_problem((*it)[i], true, loc)) problems.push_back(std::move(*bad));
          }
        }
      } else if (field.kind == ModelField::Kind::Path || field.kind == ModelField::Kind::AnyPath) {
        if (auto bad = path_problem(*it, field.kind == ModelField::Kind::Path, Json::array({"body", field.name})))
          problems.push_back(std::move(*bad));
      }
    }
  }
  return problems;
}

// The Place object lives until the step returns or throws, so it spans one check or one handler,
// not the whole request.
Reply run_step(Runs runs, const std::function<Reply()>& step) {
  if (runs == Runs::InWorkPlace) {
    WorkPlaces::Place place(work_places());
    return step();
  }
  return step();
}

// No route has this path: a redirect when it differs from a served path
// only by trailing slashes, otherwise 404.
Reply unmatched(const std::vector<Router>& routers, const httplib::Request& req) {
  std::string_view path = req.path;
  // For "/docs/" end is 4 and "/docs" is looked up. A path of slashes only gives npos and falls
  // through to the 404.
  if (path.size() > 1 && path.back() == '/') {
    auto end = path.find_last_not_of('/');
    if (end != std::string_view::npos && !routes_at(routers, path.substr(0, end + 1)).empty()) {
      // The Location is built from the raw request target, never from the
      // decoded path, so decoded bytes cannot reach the header.
      std::string_view target = req.target;
      std::string_view raw_path = target.substr(0, target.find('?'));
      // The query keeps its question mark, so "/docs/?a=1" redirects to "/docs?a=1".
      std::string_view query = raw_path.size() < target.size() ? target.substr(raw_path.size()) : "";
      auto raw_end = raw_path.find_last_not_of('/');
      std::string location = std::string(raw_path.substr(0, raw_end == std::string_view::npos ? 0 : raw_end + 1));
      location += query;
      Reply reply = Reply::text("", 307, "");
      reply.headers.emplace_back("Location", location);
      return reply;
    }
  }
  return Reply::json(Json{{"detail", "Not Found"}}, 404);
}

}  // namespace

const char* kind_name(ModelField::Kind kind) {
  switch (kind) {
    case ModelField::Kind::String:
    case ModelField::Kind::Path:
    case ModelField::Kind::AnyPath: return "string";
    case ModelField::Kind::Integer: return "integer";
    case ModelField::Kind::Number: return "number";
    case ModelField::Kind::Boolean: return "boolean";
    case ModelField::Kind::Array:
    case ModelField::Kind::StringList:
    case ModelField::Kind::PathList: return "array";
    case ModelField::Kind::Object: return "object";
  }
  return "value";
}

std::string ascii_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Reply dispatch(const std::vector<Router>& routers, const httplib::Request& req, JobsAfterReply& after_reply) {
  // HEAD is served by the GET route; the 405 answer lists HEAD beside GET for the same reason.
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  auto candidates = routes_at(routers, req.path);
  if (candidates.empty()) return unmatched(routers, req);

  // When two routers declare the same path and method, the one included first wins.
  auto chosen =
      std::find_if(candidates.begin(), candidates.end(), [&](const RouteRef& r) { return r.route->method == method; });
  if (chosen == candidates.end()) {
    std::vector<std::string> allowed;
    for (const auto& r : candidates) {
      allowed.push_back(r.route->method);
      if (r.route->method == "GET") allowed.push_back("HEAD");
    }
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    Reply reply = Reply::json(Json{{"detail", "Method Not Allowed"}}, 405);
    reply.headers.emplace_back("Allow", allow);
    return reply;
  }
  const Router& router = *chosen->router;
  const Route& route = *chosen->route;
  const RouteOptions& options = route.options;
  HttpRequestView view(req, route.name);

  // The body is read before the checks; text that is not JSON ends here.
  std::optional<Json> parsed;
  const bool present = !req.body.empty();
  // A body sent with another content type stays unparsed and is later reported as not being a
  // dictionary; a route with Body::None ignores it altogether.
  if (options.body != Body::None && present && is_json_content(req)) {
    try {
      parsed = Json::parse(req.body);
    } catch (const Json::parse_error& e) {
      // The parser counts bytes from 1, loc from 0: for {"a":} the error is at byte 6 and loc gets
      // 5.
      std::size_t at = e.byte > 0 ? e.byte - 1 : 0;
      return unprocessable(Json::array({problem("json_invalid", Json::array({"body", at}), "JSON decode error")}));
    }
  }

  try {
    for (const auto& check : router.checks()) {
      std::optional<Reply> refusal;
      run_step(check.runs, [&] {
        refusal = check.check(view);
        return Reply{};
      });
      if (refusal) return std::move(*refusal);
    }
    if (options.body != Body::None) {
      Json problems = validate_body(route, parsed, present);
      if (!problems.empty()) return unprocessable(std::move(problems));
      // parsed holds a value here, because validate_body reports a problem for an absent or
      // unparsed body.
      view.body_ = std::move(*parsed);
    }
    Reply reply = run_step(options.runs, [&] { return route.handler(view); });
    for (auto& job : view.jobs_) after_reply.push_back(std::move(job));
    return reply;
  } catch (const ReplyError& e) {
    // A ReplyError is the answer itself and bypasses the router's fault mapping.
    return e.reply();
  } catch (...) {
    // A mapped fault is the route's answer, so its queued jobs still start.
    if (auto mapped = router.fault_reply(std::current_exception())) {
      for (auto& job : view.jobs_) after_reply.push_back(std::move(job));
      return std::move(*mapped);
    }
    // The client gets only the generic 500 text; the details go to the error output.
    console::err_line("ERROR:    Exception in endpoint " + route.name + " (" + console::printable(req.method) + " " +
                      console::printable(req.path) + ")");
    console::err_line(current_fault_text());
    return Reply::text("Internal Server Error", 500);
  }
}

}  // namespace pelnara::engine::http
