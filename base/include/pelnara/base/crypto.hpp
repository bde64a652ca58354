// Thin wrappers over OpenSSL 3 EVP.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelnara/base/result.hpp"

namespace pelnara::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::array<std::uint8_t, 32> sha256(ByteView data);
std::string hex_lower(ByteView data);

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message);
// 64 lower-case hexadecimal digits.
std::string hmac_sha256_hex(ByteView key, ByteView message);

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Ciphertext followed by the 16-byte tag; no associated data.
Bytes aes256gcm_seal(ByteView key32, ByteView nonce12, ByteView plaintext);
// Input is ciphertext followed by the tag; fails when authentication fails.
Result<Bytes> aes256gcm_open(ByteView key32, ByteView nonce12, ByteView ciphertext_and_tag);

// Cryptographically secure random bytes; aborts the operation (throws) only
// when the system's generator fails, which OpenSSL treats as fatal too.
Bytes random_bytes(std::size_t count);

// 16 bytes stamped as a version-4, RFC 4122 variant UUID, in its 36-character
// lower-case hyphenated form; random_uuid_v4 stamps fresh random bytes.
std::string uuid_v4_text(ByteView bytes16);
std::string random_uuid_v4();

// Equal length and equal content, in time independent of the content.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace pelnara::base
