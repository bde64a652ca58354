/*
 * Ties one router list to the loopback server: requests go to dispatch with routers_ and the job
 * list to fill.
 */
#include "application.hpp"

#include "dispatch.hpp"
#include "documentation.hpp"

namespace pelnara::engine::http {

Application::Application(ConnectionLimits limits)
    : server_(limits, [this](const httplib::Request& request, JobsAfterReply& after_reply) {
        return dispatch(routers_, request, after_reply);
      }) {
  // Its handlers keep referring to routers_.
  include(documentation_router(routers_));
}

void Application::include(Router router) { routers_.push_back(std::move(router)); }

Json Application::openapi() const { return http::openapi(routers_); }

}  // namespace pelnara::engine::http
