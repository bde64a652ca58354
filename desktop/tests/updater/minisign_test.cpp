/*
 * Checks parsing and verification of minisign signatures and public keys, for both the plain and
 * the prehashed form. TestSigner makes keys and signatures in memory, which the tests verify,
 * alter or cut up before passing them to parse_signature and verify_message. The MinisignTool
 * fixture then runs the installed command-line tool in a temporary folder, so that a mistake
 * shared by TestSigner and the parser would still be noticed.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pelnara/base/base64.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/build_settings.hpp"
#include "pelnara/testing/temp_folder.hpp"
#include "test_signer.hpp"
#include "updater/minisign.hpp"

namespace fs = std::filesystem;

namespace pelnara::updater {
namespace {

using testing::TestSigner;

// A key that does not parse is recorded as a failure and replaced by a zeroed one. EXPECT is used
// because a fatal assertion cannot stand in a function that returns a value.
MinisignPublicKey key_of(const TestSigner& signer) {
  auto key = parse_public_key_base64(signer.public_key_base64());
  EXPECT_TRUE(key) << key.error();
  return key ? *key : MinisignPublicKey{};
}

// Joins parsing and verification, so a test gets one error whichever of the two steps refused.
tl::expected<void, std::string> verify_text(std::string_view message, const std::string& sig_text,
                                            const MinisignPublicKey& key) {
  auto sig = parse_signature(sig_text);
  if (!sig) return tl::unexpected(sig.error());
  return verify_message(message, *sig, key);
}

TEST(Minisign, BothFormsVerifyAsTextAndAsBase64) {
  TestSigner signer;
  auto key = key_of(signer);
  const std::string message = "package bytes\n";
  for (bool prehashed : {false, true}) {
    std::string sig = signer.sign(message, prehashed);
    EXPECT_TRUE(verify_text(message, sig, key)) << prehashed;
    EXPECT_TRUE(verify_text(message, base::base64_encode(sig), key)) << prehashed;
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->prehashed, prehashed);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1700000000\tfile:package.tar.gz");
  }
}

TEST(Minisign, TamperingAndWrongKeysAreRefused) {
  TestSigner signer;
  TestSigner other;
  // This key shares the signer's id, so comparing ids cannot tell them apart and only the
  // signature check itself can refuse it.
  TestSigner same_id_other_key(signer.key_id());
  auto key = key_of(signer);
  const std::string message = "package bytes\n";
  for (bool prehashed : {false, true}) {
    std::string sig = signer.sign(message, prehashed);
    EXPECT_FALSE(verify_text("package bytes!", sig, key));

    auto wrong_id = verify_text(message, sig, key_of(other));
    ASSERT_FALSE(wrong_id);
    // The error has to name the id found in the signature, which tells a user which key is wanted.
    EXPECT_NE(wrong_id.error().find(key_id_text(signer.key_id())), std::string::npos) << wrong_id.error();
    EXPECT_FALSE(verify_text(message, sig, key_of(same_id_other_key)));

    // A trusted comment changed after signing fails the global signature.
    std::string edited = sig;
    // Old and new text are both 20 characters long and differ in one digit, so the four-line
    // layout still parses and the refusal comes from verification.
    edited.replace(edited.find("timestamp:1700000000"), 20, "timestamp:1800000000");
    auto comment = verify_text(message, edited, key);
    ASSERT_FALSE(comment);
    EXPECT_NE(comment.error().find("trusted comment"), std::string::npos);

    // Switching the algorithm tag turns the signature into one over other bytes.
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(parsed);
    parsed->prehashed = !prehashed;
    EXPECT_FALSE(verify_message(message, *parsed, key));
  }
}

TEST(Minisign, MalformedSignaturesAndKeysAreRefused) {
  TestSigner signer;
  std::string good = signer.sign("x", true);
  // getline removes the line ends, which is why the texts put together below add their own.
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  auto l = lines_of(good);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature. The indexes 0 to 3 used below depend on this order.
  ASSERT_EQ(l.size(), 4u);
  const std::string bad_alg = [&] {
    auto bytes = *base::base64_decode(l[1]);
    // Byte 1 is the second letter of the algorithm tag. Changing it in the decoded bytes keeps the
    // Base64 and the length valid, so only the tag can be at fault.
    bytes[1] = 'X';
    return base::base64_encode(bytes);
  }();
  // The entries built from the good lines each spoil one thing. Removing 4 Base64 characters, for
  // example, takes away exactly 3 bytes, so the line still decodes but is too short.
  const std::string bad[] = {
      "",
      "garbage",
      base::base64_encode(std::string("not a signature")),
      l[0] + "\n" + l[1] + "\n",
      l[0] + "\n" + l[1] + "\n" + "comment: x\n" + l[3] + "\n",
      l[0] + "\n" + l[1].substr(4) + "\n" + l[2] + "\n" + l[3] + "\n",
      l[0] + "\n" + bad_alg + "\n" + l[2] + "\n" + l[3] + "\n",
      l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "=\n",
      l[0] + "\n" + l[1] + "\n" + "trusted comment: " + std::string(2000, 'a') + "\n" + l[3] + "\n",
      good + "extra line\n",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_signature(text)) << text;
  // CRLF line ends, as an editor may leave them, still parse.
  std::string crlf = l[0] + "\r\n" + l[1] + "\r\n" + l[2] + "\r\n" + l[3] + "\r\n";
  EXPECT_TRUE(parse_signature(crlf));

  std::string pub = signer.public_key_file();
  // In turn: no text, a missing comment line, an extra line, a key line cut by five characters,
  // and the Base64 form of the whole file. Unlike parse_signature, the key parsers do not accept
  // each other's form.
  for (std::string text : {std::string(""), pub.substr(pub.find('\n') + 1), pub + "x\n",
                           pub.substr(0, pub.size() - 6) + "\n", base::base64_encode(pub)})
    EXPECT_FALSE(parse_public_key_file(text)) << text;
  EXPECT_FALSE(parse_public_key_base64(pub));
  EXPECT_TRUE(parse_public_key_file(pub));
}

TEST(Minisign, TheBuiltInKeyIsAValidPublicKey) {
  // A replacement key whose encoded text has another length needs this number changed too.
  EXPECT_EQ(build_settings::updater_pubkey.size(), 152u);
  auto key = parse_public_key_base64(build_settings::updater_pubkey);
  EXPECT_TRUE(key) << key.error();
}

// Cross-check of the format with the minisign tool, in both directions.
class MinisignTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/minisign")) << "minisign is installed by scripts/setup";
    dir_ = temp_.path();
    message_ = dir_ / "package.tar.gz";
    ASSERT_TRUE(base::write_file_atomic(message_, std::string(300000, 'p') + "end"));
  }
  // Runs inside dir_, so arguments can use bare file names. Input comes from /dev/null, so the
  // tool cannot wait for an answer, and a result of 0 means success.
  int run(const std::string& args) {
    std::string cmd = "cd '" + dir_.string() + "' && /usr/bin/minisign " + args + " >/dev/null 2>&1 </dev/null";
    return std::system(cmd.c_str());
  }
  pelnara::testing::TempFolder temp_;
  fs::path dir_;
  fs::path message_;
};

TEST_F(MinisignTool, ItsSignaturesVerifyHere) {
  // -W makes a key without a password. Otherwise the tool would ask for one here and at each
  // signing below.
  ASSERT_EQ(run("-G -W -p tool.pub -s tool.key"), 0);
  auto pub = base::read_file(dir_ / "tool.pub");
  ASSERT_TRUE(pub);
  auto key = parse_public_key_file(*pub);
  ASSERT_TRUE(key) << key.error();
  // -l asks for the legacy form, which signs the message itself; without it the tool signs a hash
  // of the message. Hence prehashed is expected to be the opposite of legacy.
  for (bool legacy : {true, false}) {
    ASSERT_EQ(run(std::string("-S ") + (legacy ? "-l " : "") +
                  "-s tool.key -m package.tar.gz -x out.minisig "
                  "-t 'release 13.8.0'"),
              0);
    auto sig_text = base::read_file(dir_ / "out.minisig");
    ASSERT_TRUE(sig_text);
    auto sig = parse_signature(*sig_text);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "release 13.8.0");
    // The message is 300003 bytes long, within the limit of 1048576 given here and above the 1000
    // given at the end of the loop.
    EXPECT_TRUE(verify_file(message_, *sig, *key, 1 << 20)) << legacy;
    auto b64 = parse_signature(base::base64_encode(*sig_text));
    ASSERT_TRUE(b64);
    EXPECT_TRUE(verify_file(message_, *b64, *key, 1 << 20));
    EXPECT_FALSE(verify_file(message_, *sig, *key, 1000)) << "size limit";
  }
}

TEST_F(MinisignTool, OurTestSignaturesVerifyThere) {
  TestSigner signer;
  ASSERT_TRUE(base::write_file_atomic(dir_ / "ours.pub", signer.public_key_file()));
  auto content = base::read_file(message_);
  ASSERT_TRUE(content);
  for (bool prehashed : {false, true}) {
    ASSERT_TRUE(base::write_file_atomic(dir_ / "ours.minisig", signer.sign(*content, prehashed)));
    EXPECT_EQ(run("-V -p ours.pub -m package.tar.gz -x ours.minisig"), 0) << prehashed;
    // And the tool refuses what it should, so the check above means something.
    ASSERT_TRUE(base::write_file_atomic(dir_ / "ours.minisig", signer.sign(*content + "x", prehashed)));
    EXPECT_NE(run("-V -p ours.pub -m package.tar.gz -x ours.minisig"), 0);
  }
}

}  // namespace
}  // namespace pelnara::updater
