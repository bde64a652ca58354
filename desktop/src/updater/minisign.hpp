// Verification of minisign signatures (Ed25519 through OpenSSL).
//
// A public key is the minisign public-key file: an "untrusted comment:" line
// and the Base64 of "Ed", the 8-byte key id and the 32-byte key. A signature
// is the .minisig file: an "untrusted comment:" line, the Base64 of the
// algorithm ("Ed": the message itself is signed; "ED": its BLAKE2b-512 hash
// is), the key id and the 64-byte signature, a "trusted comment:" line, and
// the Base64 of the global signature over the signature and the trusted
// comment.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "pelnara/base/result.hpp"

namespace pelnara::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it (16 upper-case hexadecimal digits).
std::string key_id_text(const KeyId& id);

// The public-key file's text.
Result<MinisignPublicKey> parse_public_key_file(std::string_view text);
// The configuration's form: strict Base64 of the public-key file's text.
Result<MinisignPublicKey> parse_public_key_base64(std::string_view base64);

// The .minisig file's text, or the strict Base64 of that text (the form
// release manifests carry); which one is told by the leading comment line.
Result<MinisignSignature> parse_signature(std::string_view text);

// Checks the key id, the signature over the message and the global
// signature over the trusted comment.
Result<void> verify_message(std::string_view message, const MinisignSignature& sig, const MinisignPublicKey& key);

// As verify_message for a file's content; pre-hashed signatures stream the
// file, legacy ones read it whole (it may not exceed max_bytes).
Result<void> verify_file(const std::filesystem::path& file, const MinisignSignature& sig, const MinisignPublicKey& key,
                         std::uint64_t max_bytes);

}  // namespace pelnara::updater
