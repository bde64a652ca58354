/*
 * Repairs, checks and normalises text byte by byte, without using the locale. utf8_lossy and
 * utf8_validate walk their input with the same valid_sequence, so they agree on what is valid: the
 * first puts U+FFFD in place of an invalid subpart and goes on, the second fails at the first one.
 * The remaining functions stand alone and touch ASCII characters or JSON output.
 */
#include "pelnara/base/text.hpp"

#include "pelnara/base/result.hpp"

namespace pelnara::base {

namespace {
// Length of the valid sequence starting at i, or 0 when invalid; in that case
// `consumed` is the length of the maximal invalid subpart (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  if (b < 0x80) return 1;
  std::size_t need;
  // Four lead bytes narrow the second byte: E0 and F0 to shut out overlong forms, ED surrogates,
  // F4 code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char c = at(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) break;
  }
  if (k > need) return need + 1;
  // k counts the lead byte and the continuations that fitted. E2 82 41 stops at k = 2, so the
  // caller skips two bytes and reads 41 as a character of its own.
  consumed = k;
  return 0;
}
}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed = 0;
    std::size_t len = valid_sequence(bytes, i, consumed);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += consumed;
    }
  }
  return out;
}

Result<void> utf8_validate(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed = 0;
    std::size_t len = valid_sequence(bytes, i, consumed);
    if (!len) return fail("invalid utf-8 sequence from index " + std::to_string(i));
    i += len;
  }
  return {};
}

std::string to_compact_json(const nlohmann::json& value) {
  // nlohmann::json keeps object members in a std::map<std::string>, whose
  // order is the byte order of the names.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // For "  ab " first is 2 and the last non-blank is 3, so the length is 2.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace pelnara::base
