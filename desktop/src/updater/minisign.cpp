/*
 * Parses minisign keys and signatures into fixed-size arrays and verifies messages or files
 * against them with OpenSSL. Both verify functions compare key ids first, then reduce the input to
 * the signed bytes, which are the content itself or its BLAKE2b-512 digest, and pass them to
 * verify_signed. That checks two signatures, one over those bytes and one that ties the trusted
 * comment to the first. Blake2b512 reports failure by throwing, and the verify functions turn this
 * into an error result.
 */
#include "minisign.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "pelnara/base/base64.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The trailing space belongs to the prefix because parse_signature cuts off exactly this length to
// get the signed comment text. The untrusted prefix is only matched, so it needs no space.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// minisign's own bound on comments, with room for the other lines.
constexpr std::size_t kMaxCommentBytes = 1024;
constexpr std::size_t kMaxSignatureText = 4096;

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Lines split on "\n", a trailing "\r" dropped; a final empty line is not a line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into text, so the caller must keep its buffer alive while using them.
  // "a\r\nb\n" gives "a" and "b"; an empty line in the middle is kept and counts.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a newline nl is npos, and substr then takes all that is left.
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The exact size check is what lets callers read and copy at fixed offsets without further bounds
// tests.
Result<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t size, std::string_view what) {
  auto bytes = base::base64_decode(line);
  if (!bytes) return fail(std::string(what) + " is not valid Base64");
  if (bytes->size() != size)
    return fail(std::string(what) + " has " + std::to_string(bytes->size()) + " bytes, expected " +
                std::to_string(size));
  return bytes;
}

// Returns false for a wrong signature and also when OpenSSL cannot set up the key or context, so a
// set-up failure is never taken for a valid signature.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 64>& sig,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing; OpenSSL requires a null digest here
  // and the one-shot EVP_DigestVerify instead of streamed updates.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means valid. A mismatch gives 0 and other errors may be negative, so testing for
  // non-zero would accept failures.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Hashes data fed in pieces, so a file need not be in memory at once. finish() ends the
// computation and may be called once, with no update() after it. Failures are thrown, so code
// using it must sit inside a try block.
class Blake2b512 {
 public:
  Blake2b512() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr) != 1)
      throw std::runtime_error("BLAKE2b-512 is not available");
  }
  void update(const void* data, std::size_t n) {
    if (EVP_DigestUpdate(ctx_.get(), data, n) != 1) throw std::runtime_error("BLAKE2b-512 update failed");
  }
  std::string finish() {
    // The digest is returned as 64 raw bytes, not as hexadecimal, since these bytes are what a
    // pre-hashed signature covers.
    std::string out(64, '\0');
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 64)
      throw std::runtime_error("BLAKE2b-512 final failed");
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
};

// Comparing ids first gives an error that names both keys instead of a bare verification failure.
// A matching id proves nothing by itself; verify_signed does that.
Result<void> check_key_id(const MinisignSignature& sig, const MinisignPublicKey& key) {
  if (sig.key_id != key.key_id)
    return fail("signature was made with key " + key_id_text(sig.key_id) + ", but the trusted key is " +
                key_id_text(key.key_id));
  return {};
}

// The signed message is the content itself or, pre-hashed, its digest.
Result<void> verify_signed(std::string_view signed_message, const MinisignSignature& sig,
                           const MinisignPublicKey& key) {
  if (!ed25519_verify(key.key, sig.signature, signed_message))
    return fail(std::string("signature verification failed"));
  // The global signature covers the 64 raw signature bytes followed by the comment text without
  // its prefix. The length is passed explicitly because the signature may contain zero bytes.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (!ed25519_verify(key.key, sig.global_signature, global))
    return fail(std::string("signature of the trusted comment is invalid"));
  return {};
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::string out;
  // Room for two hexadecimal digits and the terminating zero.
  char buf[3];
  // Walks from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 print as
  // 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    std::snprintf(buf, sizeof buf, "%02X", *it);
    out += buf;
  }
  return out;
}

Result<MinisignPublicKey> parse_public_key_file(std::string_view text) {
  if (text.size() > kMaxSignatureText) return fail(std::string("public key is too long"));
  auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return fail(std::string("public key must be an untrusted comment line and a key line"));
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2 and
  // 10 below.
  auto bytes = decode_line(lines[1], 42, "public key");
  if (!bytes) return fail(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail(std::string("public key is not an Ed25519 minisign key"));
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignPublicKey> parse_public_key_base64(std::string_view base64) {
  if (base64.size() > kMaxSignatureText) return fail(std::string("public key is too long"));
  auto text = base::base64_decode(base64);
  if (!text) return fail("public key is not valid Base64: " + text.error());
  return parse_public_key_file(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

Result<MinisignSignature> parse_signature(std::string_view text) {
  // The first bound is looser because Base64 grows the text by a third: 4096 bytes become 5464
  // characters, below 8192. The tighter bound is applied once the text is in its plain form.
  if (text.size() > 2 * kMaxSignatureText) return fail(std::string("signature is too long"));
  std::string decoded;
  if (!text.starts_with(kUntrustedPrefix)) {
    auto bytes = base::base64_decode(text);
    if (!bytes) return fail(std::string("signature is neither a minisign signature nor its Base64"));
    decoded.assign(bytes->begin(), bytes->end());
    if (!std::string_view(decoded).starts_with(kUntrustedPrefix))
      return fail(std::string("decoded signature does not start with an untrusted comment"));
    // text now views decoded, which is declared outside this block so that it outlives the lines
    // split from it.
    text = decoded;
  }
  if (text.size() > kMaxSignatureText) return fail(std::string("signature is too long"));
  auto lines = split_lines(text);
  if (lines.size() != 4) return fail(std::string("signature must have four lines"));
  if (!lines[2].starts_with(kTrustedPrefix))
    return fail(std::string("signature's third line is not a trusted comment"));

  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  auto main = decode_line(lines[1], 74, "signature");
  if (!main) return fail(main.error());
  MinisignSignature sig;
  // The two algorithms differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  std::string_view alg(reinterpret_cast<const char*>(main->data()), 2);
  if (alg == "ED")
    sig.prehashed = true;
  else if (alg != "Ed") return fail(std::string("signature algorithm is neither Ed nor ED"));
  std::copy_n(main->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(main->begin() + 10, 64, sig.signature.begin());

  // Copied into a string of its own, because the line may view decoded, which ends with this
  // function.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (sig.trusted_comment.size() > kMaxCommentBytes) return fail(std::string("trusted comment is too long"));
  auto global = decode_line(lines[3], 64, "global signature");
  if (!global) return fail(global.error());
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

Result<void> verify_message(std::string_view message, const MinisignSignature& sig, const MinisignPublicKey& key) {
  if (auto ok = check_key_id(sig, key); !ok) return ok;
  try {
    if (!sig.prehashed) return verify_signed(message, sig, key);
    Blake2b512 hash;
    hash.update(message.data(), message.size());
    return verify_signed(hash.finish(), sig, key);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

Result<void> verify_file(const std::filesystem::path& file, const MinisignSignature& sig, const MinisignPublicKey& key,
                         std::uint64_t max_bytes) {
  if (auto ok = check_key_id(sig, key); !ok) return ok;
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (ec) return fail("cannot read " + file.string() + ": " + ec.message());
  if (size > max_bytes) return fail(std::string("package is larger than the limit"));
  try {
    // Ed25519 takes the message in one call, so a signature over the content itself needs the
    // whole file in memory; max_bytes is checked before that.
    if (!sig.prehashed) {
      auto content = base::read_file(file);
      if (!content) return fail("cannot read " + file.string() + ": " + content.error());
      return verify_signed(*content, sig, key);
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!in) return fail("cannot open " + file.string() + ": " + base::os_error_text(errno));
    Blake2b512 hash;
    std::vector<char> buffer(1 << 20);
    while (true) {
      std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
      if (n > 0) hash.update(buffer.data(), n);
      // A short read means end of file or an error, and only ferror tells them apart; without it a
      // partly read file would be hashed as if complete. A file of exactly 1 MiB fills the first
      // read and ends with a second one of 0 bytes.
      if (n < buffer.size()) {
        if (std::ferror(in.get())) return fail("cannot read " + file.string());
        break;
      }
    }
    return verify_signed(hash.finish(), sig, key);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

}  // namespace pelnara::updater
