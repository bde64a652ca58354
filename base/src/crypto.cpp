/*
 * Wraps OpenSSL's digest, HMAC, AES-256-GCM and random generator in functions that return plain
 * values, and turns bytes into hex and UUID text. Sealing appends the tag to the ciphertext and
 * opening splits its input at the same place, so the two must keep one layout. OpenSSL failures
 * throw through require, except in opening, which reports them in its Result.
 */
#include "pelnara/base/crypto.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "pelnara/base/result.hpp"

namespace pelnara::base {

namespace {
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}
}  // namespace

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  require(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) == 1,
          "SHA-256 failed");
  return out;
}

std::string hex_lower(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    // The high half goes first, so 0x2f becomes "2f" and not "f2".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  require(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
               out.data(), &len) != nullptr,
          "HMAC-SHA-256 failed");
  return out;
}

std::string hmac_sha256_hex(ByteView key, ByteView message) {
  auto mac = hmac_sha256(key, message);
  return hex_lower(mac);
}

// The nonce is not part of the output, so the caller must keep it for opening. It must not repeat
// under one key: GCM then loses both secrecy and authenticity.
Bytes aes256gcm_seal(ByteView key32, ByteView nonce12, ByteView plaintext) {
  if (key32.size() != 32 || nonce12.size() != kGcmNonceSize)
    throw std::invalid_argument("AES-256-GCM needs a 32-byte key and a 12-byte nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  require(ctx != nullptr, "cipher context");
  require(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1, "GCM init");
  // The nonce length has to be set after the cipher is chosen and before the nonce is handed over,
  // which is why initialisation takes two calls.
  require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1, "GCM iv length");
  require(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key32.data(), nonce12.data()) == 1, "GCM key");
  Bytes out(plaintext.size() + kGcmTagSize);
  int len = 0;
  // An empty plaintext leaves len at 0, and the result is the tag alone.
  if (!plaintext.empty()) {
    require(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1,
            "GCM encrypt");
  }
  int fin = 0;
  // GCM adds no padding, so this writes no bytes; it completes the tag, which can be fetched only
  // afterwards.
  require(EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) == 1, "GCM final");
  require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + plaintext.size()) == 1,
          "GCM tag");
  return out;
}

Result<Bytes> aes256gcm_open(ByteView key32, ByteView nonce12, ByteView data) {
  if (key32.size() != 32 || nonce12.size() != kGcmNonceSize)
    return fail("AES-256-GCM needs a 32-byte key and a 12-byte nonce");
  // Without this test the subtraction below would wrap for input shorter than a tag.
  if (data.size() < kGcmTagSize) return fail("aead::Error");
  const std::size_t n = data.size() - kGcmTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("cipher context");
  Bytes out(n);
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key32.data(), nonce12.data()) == 1;
  if (ok && n > 0) ok = EVP_DecryptUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(n)) == 1;
  // The expected tag must be in place before the final call, which is where it is compared.
  if (ok)
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                             const_cast<std::uint8_t*>(data.data() + n)) == 1;
  int fin = 0;
  if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) == 1;
  // The decrypted bytes are already in out before the tag is checked, so on failure they are wiped
  // rather than returned.
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail("aead::Error");
  }
  return out;
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  if (count > 0) require(RAND_bytes(out.data(), static_cast<int>(count)) == 1, "random generator failed");
  return out;
}

std::string uuid_v4_text(ByteView bytes16) {
  require(bytes16.size() == 16, "a UUID needs 16 bytes");
  Bytes bytes(bytes16.begin(), bytes16.end());
  // For example 0xff becomes 0x4f, so the third group starts with 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  // For example 0xff becomes 0xbf; the fourth group starts with 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = hex_lower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string random_uuid_v4() { return uuid_v4_text(random_bytes(16)); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time; a difference in length returns at once.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pelnara::base
