// Routers of the Engine's HTTP application.
//
// A router is a list of routes, a list of request checks and the replies to
// its domain's faults. Every route is one path segment at the root of the
// path space ("/get-projects"), so the bridge signature covers exactly the
// route's name. A module builds its router with a function of its own, one
// call per route:
//
//   Router router("cloud");
//   router.add_check(bridge_check::verify_bridge_signature());
//   router.on_fault<DomainError>([](const DomainError&) { return Reply::json(...); });
//   router.get("/get-projects", get_projects, {.summary = "..."});
//
// and engine/api/routers.cpp includes it; the server never changes when a
// router is added.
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
//      missing member or one of another kind (a path with a NUL, a relative
//      one where an absolute one is declared) -> 422.
//   5. run the handler. A thrown ReplyError answers its reply (from a check
//      too), a fault the router maps (on_fault) answers the mapped reply; any
//      other fault answers 500 "Internal Server Error" and is written, with
//      its type and message, to the error output.
//
// Runs::Inline handlers and checks run on the connection's own thread, at
// once and concurrently with other requests (the role an event loop plays):
// keep them short and guard shared state yourself. Runs::InWorkPlace ones
// first take one of the 40 shared work places (work_places.hpp), which
// background jobs share too. Request::start_after_reply() queues a
// background job that starts once the reply has been sent.
#pragma once
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::engine::http {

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

// A request the endpoint cannot carry out. Unless its router maps it
// (on_fault), it answers 500 and its text goes to the error output.
class EndpointFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of a step that must succeed; its failure text as EndpointFault.
template <class T>
T need(Result<T> result) {
  if (!result) throw EndpointFault(result.error());
  return std::move(*result);
}
inline void need(Result<void> result) {
  if (!result) throw EndpointFault(result.error());
}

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

// A member of a declared request model, of this JSON kind; an optional one
// is checked only when present. StringList is an array of texts. Path is a
// text naming a file or folder: absolute and without a NUL (the system would
// stop at it and reach another file than the one the handler checks);
// PathList an array of them; AnyPath a text without a NUL, relative or not.
struct ModelField {
  enum class Kind { String, Integer, Number, Boolean, Array, Object, StringList, Path, PathList, AnyPath };
  std::string name;
  Kind kind;
  bool required = true;
};

using Handler = std::function<Reply(Request&)>;
// Nothing lets the request go on; a Reply refuses it.
using CheckFunction = std::function<std::optional<Reply>(Request&)>;

// How a route runs and what it takes; `{.body = Body::JsonObject, .summary = "..."}`.
struct RouteOptions {
  Runs runs = Runs::InWorkPlace;
  Body body = Body::None;
  // The `{}` keep GCC quiet about members a designated initializer leaves out.
  std::vector<ModelField> model{};  // for Body::Model
  std::string summary{};            // for the documentation routes
};

struct Route {
  std::string method;  // "GET", "POST", ...
  std::string name;    // one path segment, without "/"
  Handler handler;
  RouteOptions options;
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
  // `path` is "/" and the route's name.
  Router& get(std::string_view path, Handler handler, RouteOptions options = {}) {
    return add("GET", path, std::move(handler), std::move(options));
  }
  Router& post(std::string_view path, Handler handler, RouteOptions options = {}) {
    return add("POST", path, std::move(handler), std::move(options));
  }

  // A `Fault` thrown by any check or handler of this router is answered
  // with `answer(fault)`: the domain's exception type is mapped once here,
  // not in every handler.
  template <class Fault, class Answer>
  Router& on_fault(Answer answer) {
    fault_replies_.push_back([answer = std::move(answer)](const std::exception_ptr& fault) -> std::optional<Reply> {
      try {
        std::rethrow_exception(fault);
      } catch (const Fault& f) {
        return answer(f);
      } catch (...) {
        return std::nullopt;
      }
    });
    return *this;
  }

  const std::string& name() const { return name_; }
  const std::vector<RequestCheck>& checks() const { return checks_; }
  const std::vector<Route>& routes() const { return routes_; }
  // The reply the router maps `fault` to; nothing when it maps none.
  std::optional<Reply> fault_reply(const std::exception_ptr& fault) const;

 private:
  Router& add(std::string method, std::string_view path, Handler handler, RouteOptions options);

  std::string name_;
  std::vector<RequestCheck> checks_;
  std::vector<Route> routes_;
  std::vector<std::function<std::optional<Reply>(const std::exception_ptr&)>> fault_replies_;
};

}  // namespace pelnara::engine::http
