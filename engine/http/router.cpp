/*
 * Builds replies, stores routes by bare name and turns a thrown fault into the reply its router
 * maps it to.
 */
#include "router.hpp"

namespace pelnara::engine::http {

Reply Reply::json(const Json& value, int status) {
  Reply r;
  r.status = status;
  // Invalid UTF-8 becomes U+FFFD here; the default strict handler would throw instead.
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

Router& Router::add(std::string method, std::string_view path, Handler handler, RouteOptions options) {
  // A path of another form could never be matched: refused when the router is built.
  if (path.size() < 2 || path.front() != '/' || path.find('/', 1) != std::string_view::npos)
    throw std::invalid_argument("a route's path is \"/\" and one segment: " + std::string(path));
  // "/get-projects" is stored as "get-projects".
  routes_.push_back({std::move(method), std::string(path.substr(1)), std::move(handler), std::move(options)});
  return *this;
}

std::optional<Reply> Router::fault_reply(const std::exception_ptr& fault) const {
  // Registration order decides: a base class mapped before its derived class also takes the
  // derived faults.
  for (const auto& reply_to : fault_replies_) {
    if (auto reply = reply_to(fault)) return reply;
  }
  return std::nullopt;
}

}  // namespace pelnara::engine::http
