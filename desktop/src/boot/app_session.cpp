/*
 * Translates between plain token texts and the scrambled bytes in AppState. Each token getter
 * copies the bytes under the field's lock and unscrambles the copy after releasing it, while
 * clear_tokens resets both tokens with both locks held.
 */
#include "boot/app_session.hpp"

#include "security/security.hpp"

namespace pelnara::boot {

namespace {
std::optional<std::string> plain(const app::ScrambledToken& scrambled) {
  // No session stays nullopt, distinct from a token with empty text.
  if (!scrambled) return std::nullopt;
  return security::unscramble_token(std::span<const std::uint8_t>(*scrambled));
}
}  // namespace

std::optional<std::string> AppStateSession::server_public_key() const { return state_.server_public_key.get(); }
std::optional<std::string> AppStateSession::access_token() const { return plain(state_.access_token.get()); }
std::optional<std::string> AppStateSession::refresh_token() const { return plain(state_.refresh_token.get()); }

void AppStateSession::set_access_token(std::string_view token) {
  state_.access_token.set(security::scramble_token(token));
}

void AppStateSession::clear_tokens() {
  state_.with_both_tokens([](app::ScrambledToken& access, app::ScrambledToken& refresh) {
    access.reset();
    refresh.reset();
  });
}

}  // namespace pelnara::boot
