/*
 * Checks the hashing, AES-GCM, random, comparison and UUID functions, mixing published answers
 * with properties that must hold for fresh random output. Fixed inputs pin the exact bytes, while
 * round trips and altered copies show what must open and what must be refused. The tests share no
 * state and can run in any order.
 */
#include "pelnara/base/crypto.hpp"

#include <gtest/gtest.h>

using namespace pelnara::base;

namespace {
// Takes two digits at a time, so "00ff" gives the bytes 0 and 255; stoi throws if a pair does not
// start with a number.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}
}  // namespace

TEST(Crypto, Sha256AndHmacKnownAnswers) {
  EXPECT_EQ(hex_lower(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex(as_bytes("Jefe"), as_bytes("what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, GcmSealsAndOpensAndRefusesTampering) {
  Bytes key(32, 7), nonce(12, 9);
  auto sealed = aes256gcm_seal(key, nonce, as_bytes("secret token"));
  // GCM does not pad, so 12 bytes of text give 12 bytes of ciphertext plus the tag. The nonce is
  // not part of the result and must be passed to open again.
  ASSERT_EQ(sealed.size(), 12u + kGcmTagSize);
  auto opened = aes256gcm_open(key, nonce, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "secret token");

  // The loop runs over ciphertext and tag alike, so a change of one bit in either part has to be
  // refused.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 1;
    EXPECT_FALSE(aes256gcm_open(key, nonce, bad)) << "flipped byte " << i;
  }
  Bytes other_key(32, 8);
  EXPECT_FALSE(aes256gcm_open(other_key, nonce, sealed));
  EXPECT_FALSE(aes256gcm_open(key, nonce, Bytes(15, 0)));  // shorter than a tag
  // Sealing nothing leaves the tag alone, the shortest input that can still open.
  EXPECT_TRUE(aes256gcm_open(key, nonce, aes256gcm_seal(key, nonce, {})));
}

TEST(Crypto, GcmMatchesNistVector) {
  // Test case 14 of the original GCM paper: 256-bit zero key, zero IV, one zero block.
  Bytes key(32, 0), nonce(12, 0), plain(16, 0);
  auto sealed = aes256gcm_seal(key, nonce, plain);
  // The first 32 digits are the ciphertext of the one block, the last 32 the tag.
  EXPECT_EQ(hex_lower(sealed),
            "cea7403d4d606b6e074ec5d3baf39d18"
            "d0d1c8a799996bf0265b98b5d48ab919");
  (void)from_hex;
}

TEST(Crypto, RandomAndConstantTimeCompare) {
  EXPECT_EQ(random_bytes(12).size(), 12u);
  EXPECT_NE(random_bytes(16), random_bytes(16));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("abc", "ABC"));
}

TEST(Crypto, UuidV4StampsVersionAndVariant) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  // Version 4 replaces the high half of byte 6, and the variant sets the top two bits of byte 8 to
  // 10. In the third case cd becomes 4d and 01 becomes 81; in the fourth, 99 already starts with
  // the bits 10 and stays.
  const Case cases[] = {
      {"00000000000000000000000000000000", "00000000-0000-4000-8000-000000000000"},
      {"ffffffffffffffffffffffffffffffff", "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {"0123456789abcdef0123456789abcdef", "01234567-89ab-4def-8123-456789abcdef"},
      {"a1b2c3d4e5f6178899aabbccddeeff00", "a1b2c3d4-e5f6-4788-99aa-bbccddeeff00"},
  };
  for (const auto& c : cases) EXPECT_EQ(uuid_v4_text(from_hex(c.bytes)), c.text) << c.bytes;
  EXPECT_THROW(uuid_v4_text(from_hex("00ff")), std::exception);

  const std::string id = random_uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  // The two variant bits leave four possible digits here, 8 to b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(id[i], '-');
    else
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(static_cast<unsigned char>(id[i])));
  }
  EXPECT_NE(random_uuid_v4(), id);
}
