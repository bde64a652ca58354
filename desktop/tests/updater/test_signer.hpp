// Test helpers: a minisign-compatible signer with a fresh Ed25519 key, and a
// writer of gzip'd tar packages with arbitrary (also hostile) entries.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "updater/minisign.hpp"

namespace pelnara::updater::testing {

class TestSigner {
 public:
  // A fresh key; the key id is random unless given.
  TestSigner();
  explicit TestSigner(const KeyId& key_id);
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  const KeyId& key_id() const { return key_id_; }
  // The public-key file's text, as minisign -G writes it.
  std::string public_key_file() const;
  // The configuration's form: Base64 of that text.
  std::string public_key_base64() const;
  // The .minisig text.
  std::string sign(std::string_view message, bool prehashed,
                   std::string_view trusted_comment = "timestamp:1700000000\tfile:package.tar.gz") const;

 private:
  std::string ed25519_sign(std::string_view message) const;
  void* pkey_ = nullptr;  // EVP_PKEY
  KeyId key_id_{};
};

struct PackageEntry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind = File;
  std::string path;
  std::string content;  // file content, or the link's target
  int mode = 0644;
};

// A gzip'd (or, with gzip off, plain) pax tar of the entries.
std::string make_package(const std::vector<PackageEntry>& entries, bool gzip = true);

}  // namespace pelnara::updater::testing
