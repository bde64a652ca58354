/*
 * Percent-encodes a text byte by byte for use in a cloud request path.
 */
#include "qr_album/lookups.hpp"

namespace pelnara::qr_album {

std::string path_segment(std::string_view text) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Unsigned, so that bytes from 0x80 up give valid indexes into kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      // A slash becomes "%2F", a space "%20" and "%" itself "%25". A character of several UTF-8
      // bytes gives one group per byte.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace pelnara::qr_album
