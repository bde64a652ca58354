/*
 * Builds signed input for the updater tests: keys and signatures in minisign's text format, and
 * tar packages held in memory. A signer generates its Ed25519 key on construction, and its
 * public-key text and signatures carry the same key id, which is how the two are matched. Signing
 * goes through one private helper, once for the message or its hash and once for the trusted
 * comment. Failures throw, which ends the running test.
 */
#include "test_signer.hpp"

#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include "pelnara/base/base64.hpp"
#include "pelnara/base/crypto.hpp"

namespace pelnara::updater::testing {
namespace {

// The header holds the key as void*, so including it does not pull in OpenSSL.
EVP_PKEY* as_pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

std::string b64(std::string_view bytes) { return base::base64_encode(bytes); }

// Returns the 64 raw digest bytes, not hex; sign() signs them in place of the message when
// prehashed.
std::string blake2b512(std::string_view message) {
  std::string out(64, '\0');
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, message.data(), message.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
    throw std::runtime_error("BLAKE2b-512 failed");
  EVP_MD_CTX_free(ctx);
  return out;
}

// KeyId must have room for the 8 bytes copied here.
KeyId random_key_id() {
  auto bytes = base::random_bytes(8);
  KeyId id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

}  // namespace

TestSigner::TestSigner() : TestSigner(random_key_id()) {}

TestSigner::TestSigner(const KeyId& key_id) : key_id_(key_id) {
  pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!pkey_) throw std::runtime_error("Ed25519 key generation failed");
}

// The signer is the sole owner of the key; its deleted copy operations keep this from running
// twice on one key.
TestSigner::~TestSigner() { EVP_PKEY_free(as_pkey(pkey_)); }

std::string TestSigner::ed25519_sign(std::string_view message) const {
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null digest argument, and signs in one call. len
  // goes in as the buffer size and comes back as the signature size.
  if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, as_pkey(pkey_)) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64)
    throw std::runtime_error("Ed25519 signing failed");
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string TestSigner::public_key_file() const {
  std::string raw(32, '\0');
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(as_pkey(pkey_), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1)
    throw std::runtime_error("cannot read the public key");
  // The encoded line is "Ed", the key id and the raw key: 2 + 8 + 32 = 42 bytes, or 56 Base64
  // characters.
  std::string line = "Ed";
  line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  line += raw;
  return "untrusted comment: minisign public key " + key_id_text(key_id_) + "\n" + b64(line) + "\n";
}

std::string TestSigner::public_key_base64() const { return b64(public_key_file()); }

std::string TestSigner::sign(std::string_view message, bool prehashed, std::string_view trusted_comment) const {
  // The tag must agree with what was signed: "ED" for the BLAKE2b-512 hash, "Ed" for the message
  // itself.
  std::string signature = ed25519_sign(prehashed ? blake2b512(message) : std::string(message));
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  line += signature;
  // The second signature covers the 64 raw signature bytes followed by the comment text, without
  // its "trusted comment: " label. That ties the comment to this signature; the untrusted comment
  // is covered by neither.
  std::string global = ed25519_sign(signature + std::string(trusted_comment));
  return "untrusted comment: signature from test key\n" + b64(line) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + b64(global) + "\n";
}

std::string make_package(const std::vector<PackageEntry>& entries, bool gzip) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The finished archive has to fit in this 64 MiB buffer. libarchive keeps the count of bytes
  // written in used.
  std::string out(64 << 20, '\0');
  size_t used = 0;
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case PackageEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // A tar header states the size ahead of the data, so it is set before the header is
        // written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case PackageEntry::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case PackageEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case PackageEntry::Hardlink:
        // A hard link is a regular entry that names its target; no data follows it.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case PackageEntry::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (e.kind == PackageEntry::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the remaining data and updates used, so the buffer is trimmed only afterwards.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

}  // namespace pelnara::updater::testing
