#include "bridge_check.hpp"

#include "core/decript.hpp"

namespace pelnara::engine::bridge_check {

http::RequestCheck verify_bridge_signature() {
  using namespace http;
  return {"verify_bridge_signature", Runs::Inline, [](Request& request) -> std::optional<Reply> {
            auto refusal = decript::guard().verify(request.header("X-Bridge-Nonce"),
                                                   request.header("X-Bridge-Signature"), request.endpoint());
            if (!refusal) return std::nullopt;
            return Reply::json(Json{{"detail", std::string(*refusal)}}, 403);
          }};
}

}  // namespace pelnara::engine::bridge_check
