/*
 * Pins how session tokens are kept on disk, from the byte transformations up to the finished file.
 * A token is sealed with AES-256-GCM under a key derived from a machine identifier, encoded as
 * base64 and placed in a small JSON object, which is written to auth.json and read back by the
 * same path in reverse. The separate scrambling is a plain XOR with a repeating key. Most checks
 * pass in a fixed key; the writers of the session JSON take none, so their output is opened with
 * the machine's own derive_key().
 */
#include "security/security.hpp"

#include <sys/stat.h>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pelnara/base/base64.hpp"
#include "pelnara/base/crypto.hpp"
#include "pelnara/build_settings.hpp"
#include "pelnara/testing/temp_folder.hpp"

using namespace pelnara;
using namespace pelnara::security;
namespace fs = std::filesystem;

namespace {
// Derived from a fixed identifier, so that a stored sealed text can be opened on whatever machine
// runs the tests.
const Key32 kTestKey = base::derive_key_from_identifier("8f14e45fceea167a5a36dedd4bea2543");
// A different identifier gives a different key and plays the part of a second machine.
const Key32 kOtherKey = base::derive_key_from_identifier("another-machine");

std::string hex(const std::vector<std::uint8_t>& v) { return base::hex_lower(v); }
// The known answers hold only for these two build values. A build with others skips those tests,
// while the round trips still run.
bool default_settings() {
  return build_settings::key_salt == "pelnara-studio-bridge-salt-v01" &&
         build_settings::scramble_key == "pelnara-token-scramble1";
}
}  // namespace

TEST(TokenScrambling, KnownAnswerAndInverse) {
  if (!default_settings()) GTEST_SKIP() << "built with non-default key settings";
  // 30 bytes: positions 23.. reuse the key from its first byte.
  const std::string token = "abcdefghijklmnopqrstuvwxyz0123";
  auto scrambled = scramble_token(token);
  // Each byte is the token's XORed with the key's at the same position: 'a' is 0x61, the key
  // starts with 'p', 0x70, and the result is 0x11.
  EXPECT_EQ(hex(scrambled), "11070f0a041406451d05000903431c1303131e16191346081c165e504052");
  EXPECT_EQ(scrambled[23], static_cast<std::uint8_t>('x' ^ 'p'));
  // XOR with the same key undoes itself, so scrambling and unscrambling are the same operation on
  // the bytes.
  EXPECT_EQ(unscramble_token(scrambled), token);
  EXPECT_TRUE(scramble_token(std::string_view()).empty());
}

TEST(TokenScrambling, InvalidUtf8UnscramblesLossily) {
  std::vector<std::uint8_t> raw = {'o', 'k', 0xFF};
  // 0xFF cannot occur in UTF-8 and comes back as the replacement character U+FFFD, the bytes EF BF
  // BD. Unscrambling therefore restores only valid UTF-8 exactly.
  EXPECT_EQ(unscramble_token(scramble_token(raw)), "ok\xEF\xBF\xBD");
}

TEST(TokenSealing, KnownSealedTextOpens) {
  if (!default_settings()) GTEST_SKIP() << "built with non-default key settings";
  // Sealed by an independent implementation; pins the stored format.
  auto opened = decrypt_local_with_key(
      "AAECAwQFBgcICQoLhQRI/9ErwxUku1tGB47lF4M4GXNh/vP1hXlCaXzgtpAU+gv9d32VMx+ayUqNxsyXxlXyAJ4=", kTestKey);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "eyJhbGciOiJIUzI1NiJ9.session-token-\xC3\xA9");
}

TEST(TokenSealing, SealsFreshlyAndOpensOnlyOnTheSameMachine) {
  for (std::string token : {std::string(), std::string("t"), std::string(500, 'x'), std::string("\xE2\x9C\x93")}) {
    auto a = encrypt_local_with_key(token, kTestKey);
    auto b = encrypt_local_with_key(token, kTestKey);
    // A fresh random nonce goes into each sealing, so equal tokens give different texts.
    EXPECT_NE(a, b);
    // The 28 bytes are a 12-byte nonce and a 16-byte tag; adding 2 before dividing rounds up to
    // whole base64 groups. An empty token gives 4 * (30 / 3) = 40 characters.
    EXPECT_EQ(a.size(), 4 * ((token.size() + 28 + 2) / 3));
    EXPECT_EQ(decrypt_local_with_key(a, kTestKey).value(), token);
    EXPECT_FALSE(decrypt_local_with_key(a, kOtherKey));
  }
  EXPECT_EQ(encrypt_local_with_key("", kTestKey).size(), 40u);
  // The machine's own key round-trips too.
  EXPECT_EQ(decrypt_local(encrypt_local("abc")).value(), "abc");
}

TEST(TokenSealing, OpeningFailures) {
  EXPECT_EQ(decrypt_local_with_key("", kTestKey).error(), "Invalid Data");
  EXPECT_EQ(decrypt_local_with_key("AAAAAAAA", kTestKey).error(), "Invalid Data");  // 6 bytes
  // Twelve bytes are just enough for the nonce, so only the failure is asserted here and not its
  // text.
  EXPECT_FALSE(decrypt_local_with_key("AAAAAAAAAAAAAAAA", kTestKey));               // 12 bytes, no tag
  auto sealed = encrypt_local_with_key("token", kTestKey);
  std::string unpadded = sealed;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  if (unpadded != sealed) {
    EXPECT_FALSE(decrypt_local_with_key(unpadded, kTestKey));
  }
  std::string tampered = sealed;
  // Character 20 starts at byte 20 / 4 * 3 = 15, behind the 12-byte nonce and inside the five
  // bytes of ciphertext. The text remains valid base64, so it is the authentication tag that has
  // to catch the change.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(decrypt_local_with_key(tampered, kTestKey));
  // Authentic but not UTF-8.
  auto bytes = base::random_bytes(12);
  // 0xC3 opens a two-byte sequence and 0x28 cannot continue it. The sealed text is put together by
  // hand, nonce first and then ciphertext with tag, so that opening passes authentication and
  // fails only on the encoding.
  std::vector<std::uint8_t> bad = {0xC3, 0x28};
  auto ct = base::aes256gcm_seal(kTestKey, bytes, bad);
  bytes.insert(bytes.end(), ct.begin(), ct.end());
  EXPECT_FALSE(decrypt_local_with_key(base::base64_encode(bytes), kTestKey));
}

TEST(SessionFile, ReadsTheFormsAsTheSetupStepTakesThem) {
  auto at = encrypt_local_with_key("access-1", kTestKey);
  auto rt = encrypt_local_with_key("refresh-1", kTestKey);
  auto empty = encrypt_local_with_key("", kTestKey);
  struct Case {
    std::string file;
    // An empty optional means that no token was read, which differs from a token that is present
    // but empty, as in the second case.
    std::optional<std::string> sealed_at, sealed_rt, plain_at, plain_rt;
  };
  // The sealed tokens come as a pair: if one is missing, damaged or not a string, neither is
  // returned. The plain ones are read independently of each other, and a file may hold both forms.
  // Text after the JSON object makes the whole file unreadable.
  const Case cases[] = {
      {R"({"at":")" + at + R"(","rt":")" + rt + R"(","v":"2.0_LOCKED"})", "access-1", "refresh-1", {}, {}},
      {R"({"at":")" + at + R"(","locked":true,"rt":")" + empty + R"("})", "access-1", "", {}, {}},
      {R"({"at":")" + at + R"(","v":"2.0_LOCKED"})", {}, {}, {}, {}},  // rt missing: nothing
      {R"({"at":")" + at + R"(","rt":"damaged=="})", {}, {}, {}, {}},
      {R"({"at":")" + at + R"(","rt":7})", {}, {}, {}, {}},
      {R"({"auth_token":"plain-a","refresh_token":"plain-r"})", {}, {}, "plain-a", "plain-r"},
      {R"({"auth_token":"plain-a"})", {}, {}, "plain-a", {}},
      {R"({"auth_token":5,"refresh_token":null})", {}, {}, {}, {}},
      {R"({"at":")" + at + R"(","rt":")" + rt + R"(","auth_token":"p"})", "access-1", "refresh-1", "p", {}},
      {"not json", {}, {}, {}, {}},
      {R"({"auth_token":"a"} trailing)", {}, {}, {}, {}},
      {R"(["auth_token"])", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto sealed = read_sealed_session(c.file, kTestKey);
    auto plain = read_plain_session(c.file);
    EXPECT_EQ(sealed.access_token, c.sealed_at) << c.file;
    EXPECT_EQ(sealed.refresh_token, c.sealed_rt) << c.file;
    EXPECT_EQ(plain.access_token, c.plain_at) << c.file;
    EXPECT_EQ(plain.refresh_token, c.plain_rt) << c.file;
  }
  // With another machine's key the reader reports no tokens rather than an error.
  auto foreign = read_sealed_session(R"({"at":")" + at + R"(","rt":")" + rt + R"("})", kOtherKey);
  EXPECT_FALSE(foreign.access_token);
  EXPECT_FALSE(foreign.refresh_token);
}

TEST(SessionFile, WritersProduceTheFormsInMemberOrder) {
  // Parsed as ordered_json because the default json type sorts its members and would hide the
  // order in which they were written.
  auto sign_in = nlohmann::ordered_json::parse(sign_in_session_json("a", ""));
  std::vector<std::string> keys;
  for (auto& [k, v] : sign_in.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "rt", "v"}));
  EXPECT_EQ(sign_in["v"], "2.0_LOCKED");
  // An empty refresh token is still sealed and written, since a missing rt would make the reader
  // drop the access token too.
  EXPECT_EQ(decrypt_local(sign_in["rt"].get<std::string>()).value(), "");

  auto text = refreshed_session_json("new", "r");
  // Base64 contains no spaces, so a space could only come from formatting; the text must be
  // compact.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.rfind("{\"at\":\"", 0), 0u);
  auto refreshed = nlohmann::ordered_json::parse(text);
  keys.clear();
  for (auto& [k, v] : refreshed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "locked", "rt"}));
  EXPECT_EQ(refreshed["locked"], true);
  EXPECT_EQ(read_sealed_session(text, derive_key()).access_token, "new");
}

TEST(SessionFile, WrittenAtomicallyWithOwnerOnlyMode) {
  pelnara::testing::TempFolder dir;
  fs::path folder = dir.path() / "com.pelnara.studio";
  // Without permission to create it, a missing folder is a failure and must stay missing.
  EXPECT_FALSE(write_session_file(folder, "{}", /*create_folder=*/false));
  EXPECT_FALSE(fs::exists(folder));
  ASSERT_TRUE(write_session_file(folder, sign_in_session_json("a", "b"), /*create_folder=*/true));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "auth.json").c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(folder / "auth.json");
  // The extra parentheses keep the line from being parsed as the declaration of a function.
  std::string content((std::istreambuf_iterator<char>(in)), {});
  auto tokens = read_sealed_session(content, derive_key());
  EXPECT_EQ(tokens.access_token, "a");
  EXPECT_EQ(tokens.refresh_token, "b");
  // Never the tokens in the clear.
  EXPECT_EQ(content.find("\"a\""), std::string::npos);
}
