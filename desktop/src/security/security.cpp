/*
 * Turns session tokens into a sealed text form and session files, and reads both back. Sealing
 * prepends a random nonce to the AES-GCM output and base64-encodes the whole, and opening takes
 * the same layout apart. The two JSON writers seal under the machine key and return text, which
 * write_session_file puts on disk, while the two readers take file text and show bad input as
 * absent tokens, not as an error.
 */
#include "security/security.hpp"

#include <nlohmann/json.hpp>

#include "pelnara/base/base64.hpp"
#include "pelnara/base/crypto.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara/base/text.hpp"
#include "pelnara/build_settings.hpp"

namespace pelnara::security {

using nlohmann::json;

Key32 derive_key() { return base::derive_key(); }

std::vector<std::uint8_t> scramble_token(std::span<const std::uint8_t> bytes) {
  constexpr auto key = build_settings::scramble_key;
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  // The key repeats along the input: with a key of n bytes, byte n meets key[0] again. The length
  // does not change, so empty input gives empty output.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= static_cast<std::uint8_t>(key[i % key.size()]);
  return out;
}

std::vector<std::uint8_t> scramble_token(std::string_view token) { return scramble_token(base::as_bytes(token)); }

std::string unscramble_token(std::span<const std::uint8_t> scrambled) {
  auto plain = scramble_token(scrambled);
  return base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

std::string encrypt_local_with_key(std::string_view token, const Key32& key) {
  auto nonce = base::random_bytes(base::kGcmNonceSize);
  auto sealed = base::aes256gcm_seal(key, nonce, base::as_bytes(token));
  // The nonce goes in front because decryption needs the same one. As it is new for each call,
  // sealing one token twice gives two different texts.
  nonce.insert(nonce.end(), sealed.begin(), sealed.end());
  return base::base64_encode(nonce);
}

std::string encrypt_local(std::string_view token) { return encrypt_local_with_key(token, derive_key()); }

Result<std::string> decrypt_local_with_key(std::string_view sealed, const Key32& key) {
  auto bytes = base::base64_decode(sealed);
  if (!bytes) return fail(bytes.error());
  // Keeps first() and subspan() below within the buffer. Exactly one nonce's worth of bytes passes
  // and leaves an empty remainder for the open call to judge.
  if (bytes->size() < base::kGcmNonceSize) return fail("Invalid Data");
  base::ByteView all(*bytes);
  auto opened = base::aes256gcm_open(key, all.first(base::kGcmNonceSize), all.subspan(base::kGcmNonceSize));
  // GCM authenticates the data, so a wrong key or a changed byte ends here and not in garbled
  // text.
  if (!opened) return fail(opened.error());
  std::string text(opened->begin(), opened->end());
  if (auto valid = base::utf8_validate(text); !valid) return fail(valid.error());
  return text;
}

Result<std::string> decrypt_local(std::string_view sealed) { return decrypt_local_with_key(sealed, derive_key()); }

namespace {
// With exceptions off, a syntax error or trailing content gives a discarded value, reported as
// nullopt. The text "null" is valid JSON and comes back as a JSON null.
std::optional<json> parse_one_value(std::string_view text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string text_member(const json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
}
}  // namespace

SessionTokens read_sealed_session(std::string_view file_text, const Key32& key) {
  auto value = parse_one_value(file_text);
  if (!value) return {};
  auto at = decrypt_local_with_key(text_member(*value, "at"), key);
  auto rt = decrypt_local_with_key(text_member(*value, "rt"), key);
  if (!at || !rt) return {};
  return {std::move(*at), std::move(*rt)};
}

SessionTokens read_plain_session(std::string_view file_text) {
  auto value = parse_one_value(file_text);
  SessionTokens tokens;
  if (!value || !value->is_object()) return tokens;
  if (auto it = value->find("auth_token"); it != value->end() && it->is_string())
    tokens.access_token = it->get<std::string>();
  if (auto it = value->find("refresh_token"); it != value->end() && it->is_string())
    tokens.refresh_token = it->get<std::string>();
  return tokens;
}

std::string sign_in_session_json(std::string_view access_token, std::string_view refresh_token) {
  // Each pair starts with a string, so nlohmann builds an object, not an array.
  // read_sealed_session looks at "at" and "rt" alone, so this form and the refreshed one open
  // alike.
  json file = {{"at", encrypt_local(access_token)}, {"rt", encrypt_local(refresh_token)}, {"v", "2.0_LOCKED"}};
  return base::to_compact_json(file);
}

std::string refreshed_session_json(std::string_view access_token, std::string_view refresh_token) {
  json file = {{"at", encrypt_local(access_token)}, {"locked", true}, {"rt", encrypt_local(refresh_token)}};
  return base::to_compact_json(file);
}

Result<void> write_session_file(const std::filesystem::path& folder, std::string_view json_text, bool create_folder) {
  if (create_folder) {
    std::error_code ec;
    // The error_code overload does not throw on a file-system error; the result returned comes
    // from the write alone.
    std::filesystem::create_directories(folder, ec);
  }
  return base::write_file_atomic(folder / kSessionFileName, json_text, {.mode = 0600});
}

}  // namespace pelnara::security
