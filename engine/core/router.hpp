// Routers of the Engine's HTTP application.
//
// A router is a list of routes and a list of request checks. Every route is
// one path segment at the root of the path space ("/get-projects"), so the
// bridge signature covers exactly the route's name. A module builds its
// router with a function of its own and engine/api/routers.cpp includes it;
// the server never changes when a router is added.
//
// For each request the application does, in this order:
//   1. match the path: unknown -> 404 {"detail":"Not Found"}, known path with
//      another method -> 405, a served path plus trailing "/" -> 307 to the
//      served path. No check runs for these.
//   2. routes with a body (Body::JsonObject, Body::Model): parse the body;
//      text that is not JSON -> 422 at once, before any check.
//   3. run the router's checks in order; the first that answers a Reply ends
//      the request with it.
//   4. validate the body: missing or not a JSON object -> 422; for a model, a
//      missing member or one of another kind -> 422.
//   5. run the handler. A thrown ReplyError answers its reply; any other
//      fault answers 500 "Internal Server Error" and is written, with its
//      type and message, to the error output.
//
// Runs::Inline handlers and checks run on the connection's own thread, at
// once and concurrently with other requests (the role an event loop plays):
// keep them short and guard shared state yourself. Runs::InWorkPlace ones
// first take one of the 40 shared work places (work_places.hpp), which
// background jobs share too. Request::start_after_reply() queues a
// background job that starts once the reply has been sent.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelnara::engine {

using Json = nlohmann::ordered_json;

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // Compact JSON, members in insertion order, non-ASCII as UTF-8.
  static Reply json(const Json& value, int status = 200);
  static Reply text(std::string body, int status, std::string content_type = "text/plain; charset=utf-8");
};

// Thrown from a check or handler: the request is answered with `reply`.
class ReplyError : public std::exception {
 public:
  explicit ReplyError(Reply reply) : reply_(std::move(reply)) {}
  const Reply& reply() const { return reply_; }
  const char* what() const noexcept override { return "reply"; }

 private:
  Reply reply_;
};

class Request {
 public:
  virtual ~Request() = default;
  virtual std::string_view method() const = 0;
  virtual std::string_view path() const = 0;
  // The route's name: the path without its leading "/".
  virtual std::string_view endpoint() const = 0;
  // First header of that name (case-insensitive); nothing when absent.
  virtual std::optional<std::string> header(const std::string& name) const = 0;
  // The JSON body; an object once the route's checks and validation passed.
  virtual const Json& body() const = 0;
  // Queues `job` to start after the reply has been sent, in a work place.
  virtual void start_after_reply(std::function<void()> job) = 0;
};

enum class Runs { Inline, InWorkPlace };
enum class Body { None, JsonObject, Model };

// A member of a declared request model: required, of this JSON kind.
struct ModelField {
  enum class Kind { String, Integer, Number, Boolean, Array, Object };
  std::string name;
  Kind kind;
};

using Handler = std::function<Reply(Request&)>;
// Nothing lets the request go on; a Reply refuses it.
using CheckFunction = std::function<std::optional<Reply>(Request&)>;

struct Route {
  std::string method;  // "GET", "POST", ...
  std::string name;    // one path segment, without "/"
  Runs runs = Runs::InWorkPlace;
  Body body = Body::None;
  std::vector<ModelField> model;  // for Body::Model
  Handler handler;
  std::string summary;  // for the documentation routes
};

struct RequestCheck {
  std::string name;
  Runs runs = Runs::Inline;
  CheckFunction check;
};

class Router {
 public:
  explicit Router(std::string name) : name_(std::move(name)) {}

  Router& add_check(RequestCheck check) {
    checks_.push_back(std::move(check));
    return *this;
  }
  Router& add_route(Route route) {
    routes_.push_back(std::move(route));
    return *this;
  }

  const std::string& name() const { return name_; }
  const std::vector<RequestCheck>& checks() const { return checks_; }
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::string name_;
  std::vector<RequestCheck> checks_;
  std::vector<Route> routes_;
};

}  // namespace pelnara::engine
