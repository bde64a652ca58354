/*
 * Lets the cloud client use the tokens in AppState without knowing that they are kept scrambled:
 * the getters unscramble a copy, the setters scramble before storing. The object holds nothing but
 * a shared pointer to the state, so instances made in different places see the same tokens.
 */
#include "pelnara_server/session_adapter.hpp"

#include "security/security.hpp"

namespace pelnara::cloud {

namespace {

std::optional<std::string> unscrambled(const app::Guarded<app::ScrambledToken>& field) {
  auto bytes = field.get();  // copied under the field's lock, unscrambled outside it
  if (!bytes) return std::nullopt;
  return security::unscramble_token(*bytes);
}

}  // namespace

AppStateSession::AppStateSession(std::shared_ptr<app::AppState> state) : state_(std::move(state)) {}

std::optional<std::string> AppStateSession::server_public_key() const { return state_->server_public_key.get(); }

std::optional<std::string> AppStateSession::access_token() const { return unscrambled(state_->access_token); }

std::optional<std::string> AppStateSession::refresh_token() const { return unscrambled(state_->refresh_token); }

void AppStateSession::set_access_token(std::string_view token) {
  state_->access_token.set(security::scramble_token(token));
}

void AppStateSession::set_refresh_token(std::string_view token) {
  state_->refresh_token.set(security::scramble_token(token));
}

void AppStateSession::clear_tokens() {
  // Both fields are reset inside one callback, not by two separate calls as when sign-in stores
  // them.
  state_->with_both_tokens([](app::ScrambledToken& access, app::ScrambledToken& refresh) {
    access.reset();
    refresh.reset();
  });
}

}  // namespace pelnara::cloud
