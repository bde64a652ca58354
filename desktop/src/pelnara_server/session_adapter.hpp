// The cloud client's view of the shared application state.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.hpp"
#include "pelnara_server/cloud_client.hpp"

namespace pelnara::cloud {

// Reads and writes the token fields of AppState in their scrambled form;
// every call holds one field's lock only while it copies the bytes.
class AppStateSession final : public CloudSession {
 public:
  explicit AppStateSession(std::shared_ptr<app::AppState> state);

  std::optional<std::string> server_public_key() const override;
  std::optional<std::string> access_token() const override;
  std::optional<std::string> refresh_token() const override;
  void set_access_token(std::string_view token) override;
  // Sign-in stores both tokens, one lock after the other.
  void set_refresh_token(std::string_view token);
  void clear_tokens() override;

 private:
  std::shared_ptr<app::AppState> state_;
};

}  // namespace pelnara::cloud
