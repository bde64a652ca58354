// Machine-bound key, in-memory token scrambling, token sealing and the
// session file auth.json.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelnara/base/machine_key.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::security {

using base::Key32;

// The 32-byte machine-bound key, derived afresh at every call.
Key32 derive_key();

// XOR with the built-in scrambling key, position modulo its length; its own inverse.
std::vector<std::uint8_t> scramble_token(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> scramble_token(std::string_view token);
// Undoes scramble_token; bytes that are not UTF-8 become U+FFFD.
std::string unscramble_token(std::span<const std::uint8_t> scrambled);

// Base64 of a fresh 12-byte nonce, the AES-256-GCM ciphertext and the tag.
std::string encrypt_local(std::string_view token);
std::string encrypt_local_with_key(std::string_view token, const Key32& key);
Result<std::string> decrypt_local(std::string_view sealed);
Result<std::string> decrypt_local_with_key(std::string_view sealed, const Key32& key);

// Tokens taken from a session file; a token that is absent is nullopt, which
// is not the same as an empty token.
struct SessionTokens {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
};

// Sealed form: both `at` and `rt` must open (a missing or non-text member
// counts as the empty text, which does not open); otherwise nothing.
SessionTokens read_sealed_session(std::string_view file_text, const Key32& key);
// Older plain form: `auth_token` and `refresh_token`, each taken on its own
// when it is a JSON text.
SessionTokens read_plain_session(std::string_view file_text);

// Compact JSON of the forms written at sign-in and after a token refresh.
std::string sign_in_session_json(std::string_view access_token, std::string_view refresh_token);
std::string refreshed_session_json(std::string_view access_token, std::string_view refresh_token);

inline constexpr const char* kSessionFileName = "auth.json";

// Replaces `auth.json` in `folder` atomically with mode 0600. When
// create_folder is set the folder (and its parents) is created first.
Result<void> write_session_file(const std::filesystem::path& folder, std::string_view json_text, bool create_folder);

}  // namespace pelnara::security
