// The cloud client's view of the application state: plain token texts in
// and out, scrambled in AppState, one field lock per access.
#pragma once
#include "app/state.hpp"
#include "pelnara_server/cloud_client.hpp"

namespace pelnara::boot {

class AppStateSession : public cloud::CloudSession {
 public:
  explicit AppStateSession(app::AppState& state) : state_(state) {}
  std::optional<std::string> server_public_key() const override;
  std::optional<std::string> access_token() const override;
  std::optional<std::string> refresh_token() const override;
  void set_access_token(std::string_view token) override;
  void clear_tokens() override;

 private:
  app::AppState& state_;
};

}  // namespace pelnara::boot
