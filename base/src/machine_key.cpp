/*
 * Builds a key bound to the machine: the identifier file is read, cleaned into trimmed text and
 * hashed with SHA-256 together with a salt from the build settings. If the file can't be read or
 * holds only blanks, a fallback identifier from the build settings takes its place.
 */
#include "pelnara/base/machine_key.hpp"

#include "pelnara/base/crypto.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/text.hpp"
#include "pelnara/build_settings.hpp"

namespace pelnara::base {

namespace {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point that starts at i of valid UTF-8 text; returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  // The lead byte alone sets the length and nothing checks the bytes after it, so the text must be
  // valid UTF-8. C2 A0 gives length 2, then 2 << 6 | 0x20, which is 0xA0.
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  out = c;
  return len;
}

std::string trim_unicode_white_space(std::string_view s) {
  // Leading.
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    std::size_t len = decode_at(s, begin, c);
    if (!is_unicode_white_space(c)) break;
    begin += len;
  }
  // Trailing: walk code points from the start of the remainder, remembering
  // where the last non-space one ended.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    char32_t c;
    std::size_t len = decode_at(s, i, c);
    i += len;
    if (!is_unicode_white_space(c)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::string machine_identifier(const std::filesystem::path& machine_id_file) {
  if (auto raw = read_file(machine_id_file)) {
    std::string text = utf8_lossy(*raw);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // The NULs had to go first: they don't count as white space, so in "abc\n\0" the newline would
    // have survived.
    std::string id = trim_unicode_white_space(text);
    if (!id.empty()) return id;
  }
  return std::string(build_settings::fallback_machine_id);
}

Key32 derive_key_from_identifier(std::string_view identifier) {
  std::string material;
  material.reserve(identifier.size() + build_settings::key_salt.size());
  material.append(identifier);
  // Identifier first, salt second, no separator: changing this layout changes the derived keys.
  material.append(build_settings::key_salt);
  return sha256(as_bytes(material));
}

Key32 derive_key() { return derive_key_from_identifier(machine_identifier()); }

}  // namespace pelnara::base
