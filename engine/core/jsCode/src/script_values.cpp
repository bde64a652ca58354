/*
 * Turns request values into text that can stand inside an ExtendScript script. Lists and objects
 * are rendered by recursion, and the first refusal anywhere inside ends the rendering and is
 * returned in place of the partial text. Paths take another route: separators are settled first,
 * then the result is escaped for double quotes. Escaping works on code points, decoded only after
 * the bytes have been through a UTF-8 check or utf8_lossy.
 */
#include "pelnara/engine/script_values.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include <unicode/uchar.h>

#include "pelnara/base/result.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::engine::jscode {

using nlohmann::ordered_json;

namespace {

// Decodes UTF-8 that is known to be valid.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  // The lead byte tells how many continuation bytes follow, and each of them adds six bits: E2 80
  // A8 starts as 2, becomes 0x80, then 0x2028. The continuation bytes are read without a bounds
  // check, so a cut-off sequence must be ruled out before the call.
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += 1 + extra;
  }
  return out;
}

// The inverse of code_points for one character: the lead byte carries the top bits and the length,
// the rest six bits each. U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The width pads with zeros but does not cut, so the value must fit the digits asked for: callers
// keep two-digit values below 0x100 and four-digit ones below 0x10000.
void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
  out += buffer;
}

// \uXXXX, or the two escapes of the UTF-16 surrogate pair above U+FFFF.
void append_u_escape(std::string& out, char32_t c) {
  if (c < 0x10000) {
    append_hex(out, "\\u", static_cast<unsigned>(c), 4);
  } else {
    char32_t v = c - 0x10000;
    append_hex(out, "\\u", static_cast<unsigned>(0xD800 + (v >> 10)), 4);
    append_hex(out, "\\u", static_cast<unsigned>(0xDC00 + (v & 0x3FF)), 4);
  }
}

// Printable as the literal form defines it: not a control, format,
// surrogate, private-use or unassigned code point, and no separator other
// than the plain blank.
bool printable(char32_t c) {
  // Must come before the switch, where the plain blank would be refused as a space separator.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

Result<std::string> text_literal(const std::string& text) {
  if (!base::utf8_validate(text)) return fail("text is not valid UTF-8");
  bool has_single = text.find('\'') != std::string::npos;
  bool has_double = text.find('"') != std::string::npos;
  // A text with both kinds of quote stays in single quotes and has only its single ones escaped:
  // it's "so" becomes 'it\'s "so"'.
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (char32_t c : code_points(text)) {
    if (c == U'\\') out += "\\\\";
    else if (c == static_cast<char32_t>(quote)) (out += '\\') += quote;
    else if (c == U'\t') out += "\\t";
    else if (c == U'\n') out += "\\n";
    else if (c == U'\r') out += "\\r";
    else if (printable(c)) append_utf8(out, c);
    else if (c < 0x100) append_hex(out, "\\x", static_cast<unsigned>(c), 2);
    else append_u_escape(out, c);
  }
  out += quote;
  return out;
}

Result<std::string> text_json(const std::string& text) {
  if (!base::utf8_validate(text)) return fail("text is not valid UTF-8");
  std::string out = "\"";
  for (char32_t c : code_points(text)) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      default:
        if (c >= 0x20 && c < 0x7F) out.push_back(static_cast<char>(c));
        else append_u_escape(out, c);
    }
  }
  out += '"';
  return out;
}

enum class Form { literal, json };

Result<std::string> render(const ordered_json& value, Form form) {
  switch (value.type()) {
    case ordered_json::value_t::null: return std::string("null");
    case ordered_json::value_t::boolean: return std::string(value.get<bool>() ? "true" : "false");
    // Integers do not go through number_text: a double would lose digits above 2^53, and 3 would
    // come out as 3.0.
    case ordered_json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case ordered_json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case ordered_json::value_t::number_float: return number_text(value.get<double>());
    case ordered_json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return form == Form::literal ? text_literal(text) : text_json(text);
    }
    case ordered_json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        auto rendered = render(item, form);
        if (!rendered) return rendered;
        if (!first) out += ", ";
        first = false;
        out += *rendered;
      }
      return out + "]";
    }
    case ordered_json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        auto key = form == Form::literal ? text_literal(name) : text_json(name);
        if (!key) return key;
        auto rendered = render(member, form);
        if (!rendered) return rendered;
        if (!first) out += ", ";
        first = false;
        out += *key + ": " + *rendered;
      }
      return out + "}";
    }
    // Reached by binary and discarded values, the two JSON kinds without a case above.
    default: return fail("value cannot be written into a script");
  }
}

}  // namespace

bool is_true(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null: return false;
    case ordered_json::value_t::boolean: return value.get<bool>();
    case ordered_json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case ordered_json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    // Negative zero counts as false, NaN as true.
    case ordered_json::value_t::number_float: return value.get<double>() != 0.0;
    case ordered_json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case ordered_json::value_t::array:
    case ordered_json::value_t::object: return !value.empty();
    default: return true;
  }
}

std::string script_word(const ordered_json& value) { return is_true(value) ? "true" : "false"; }

std::string slash_path(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string normalised_path(std::string_view text) {
  std::string s = slash_path(text);
  std::string drive;
  bool root = false;
  std::size_t i = 0;
  auto component_end = [&](std::size_t from) {
    std::size_t end = s.find('/', from);
    return end == std::string::npos ? s.size() : end;
  };
  // The third character must not be a slash: three or more leading slashes are an ordinary root
  // and collapse to one.
  if (s.size() > 2 && s[0] == '/' && s[1] == '/' && s[2] != '/') {
    // A network path needs a server and a share: //server/share.
    std::size_t server_end = component_end(2);
    // Without a share the text falls through to the plain root case, so //server becomes /server.
    // With one, server and share together act as the drive and a root always follows:
    // //server/share becomes //server/share/.
    if (server_end < s.size()) {
      std::size_t share_end = component_end(server_end + 1);
      if (share_end > server_end + 1) {
        drive = s.substr(0, share_end);
        root = true;
        i = share_end;
      }
    }
  }
  if (drive.empty() && s.size() >= 2 && s[0] != '/' && s[1] == ':') {
    drive = s.substr(0, 2);
    i = 2;
  }
  if (!root && i < s.size() && s[i] == '/') root = true;
  std::string out = drive + (root ? "/" : "");
  bool first = true;
  while (i < s.size()) {
    if (s[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = component_end(i);
    std::string_view part(s.data() + i, end - i);
    if (part != ".") {
      if (!first) out += '/';
      out += part;
      first = false;
    }
    i = end;
  }
  // Empty when there was no drive, no root and no segment other than ".", as for "./.".
  return out.empty() ? "." : out;
}

std::string quoted_text(std::string_view text) {
  // This form has no way to refuse, so the text goes through utf8_lossy before code_points, which
  // needs valid UTF-8.
  std::string valid = base::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (char32_t c : code_points(valid)) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      // ES3 counts both as line ends, and a raw line end inside a string literal is a syntax
      // error.
      case 0x2028:
      case 0x2029: append_hex(out, "\\u", static_cast<unsigned>(c), 4); break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) append_hex(out, "\\x", static_cast<unsigned>(c), 2);
        else append_utf8(out, c);
    }
  }
  return out;
}

Result<std::string> script_literal(const ordered_json& value) { return render(value, Form::literal); }

Result<std::string> script_json(const ordered_json& value) { return render(value, Form::json); }

Result<std::string> number_text(double value) {
  if (!std::isfinite(value)) return fail("a number that is not finite cannot be written into a script");
  // Shortest round-trip digits, then laid out as fixed or exponent form.
  char buffer[64];
  // Scientific form puts exactly one digit before the point, so digits and exponent can be read
  // apart whatever the size: 300.0 is written 3e+02, giving digits "3" and exponent 2.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // The sign is taken from the text, not by comparing with zero, so negative zero keeps it and
  // comes out as -0.0.
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  std::string out = negative ? "-" : "";
  // Fixed form covers exponents -4 to 15: 0.0001 is written out while 0.00001 becomes 1e-05, and
  // 1e16 is the first large value in exponent form. The exponent has at least two digits.
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp;
  } else if (exponent < 0) {
    // The zeros fill the places between the point and the first digit: 0.05 has digits "5" and
    // exponent -2, so one zero.
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    auto whole = static_cast<std::size_t>(exponent) + 1;
    // Too few digits for the whole part are padded and given ".0", so 300.0 still reads as a
    // non-integer; otherwise the point goes inside the digits, as in "25" with exponent 0 giving
    // 2.5.
    if (digits.size() <= whole) {
      out += digits + std::string(whole - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  }
  return out;
}

}  // namespace pelnara::engine::jscode
