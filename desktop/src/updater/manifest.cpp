/*
 * Turns the text of an update feed into a ReleaseManifest or an error text. parse_manifest parses
 * the JSON without exceptions, then takes each text field through string_field, which settles
 * missing, null, wrongly typed and overlong values in one place; the version goes on to
 * parse_semver and the date to is_rfc3339. A feed without the requested platform still parses, and
 * release then stays empty, so callers must test it.
 */
#include "manifest.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::updater {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxFieldBytes = 16 * 1024;

// The bounds test comes first, so a caller may name a position past the end and simply gets false.
bool digits(std::string_view s, std::size_t pos, std::size_t count) {
  if (pos + count > s.size()) return false;
  for (std::size_t i = pos; i < pos + count; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM).
bool is_rfc3339(std::string_view s) {
  if (!(digits(s, 0, 4) && s.size() > 4 && s[4] == '-' && digits(s, 5, 2) && s.size() > 7 && s[7] == '-' &&
        digits(s, 8, 2) && s.size() > 10 && (s[10] == 'T' || s[10] == 't') && digits(s, 11, 2) &&
        s.size() > 13 && s[13] == ':' && digits(s, 14, 2) && s.size() > 16 && s[16] == ':' && digits(s, 17, 2)))
    return false;
  // Reads two characters unchecked, so it may be used only where digits() has already passed; "07"
  // gives 0 * 10 + 7 = 7.
  auto num = [&](std::size_t pos) { return (s[pos] - '0') * 10 + (s[pos + 1] - '0'); };
  // Seconds may reach 60 because RFC 3339 allows for leap seconds.
  if (num(5) < 1 || num(5) > 12 || num(8) < 1 || num(8) > 31 || num(11) > 23 || num(14) > 59 || num(17) > 60)
    return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    // start lies just past the dot, so a dot with no digit after it leaves i == start and is
    // refused.
    std::size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  // The offset must end the text: in "2025-01-31T12:00:00+01:30" the sign is at 19 and the length
  // is 25, which is i + 6.
  if (i < s.size() && (s[i] == '+' || s[i] == '-'))
    return i + 6 == s.size() && digits(s, i + 1, 2) && s[i + 3] == ':' && digits(s, i + 4, 2) &&
           num(i + 1) <= 23 && num(i + 4) <= 59;
  return false;
}

// A null counts as missing. A missing optional field yields an empty string, so callers cannot
// tell it from one written as "".
Result<std::string> string_field(const json& object, const char* name, bool required, std::string_view where) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    if (required) return fail(std::string(where) + " has no \"" + name + "\"");
    return std::string();
  }
  if (!it->is_string()) return fail(std::string(where) + "'s \"" + name + "\" is not a string");
  const auto& value = it->get_ref<const std::string&>();
  if (value.size() > kMaxFieldBytes) return fail(std::string(where) + "'s \"" + name + "\" is too long");
  return value;
}

}  // namespace

Result<ReleaseManifest> parse_manifest(std::string_view text, std::string_view platform) {
  if (text.size() > kMaxManifestBytes) return fail(std::string("release manifest is too large"));
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before root is used.
  json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return fail(std::string("release manifest is not valid JSON"));
  if (!root.is_object()) return fail(std::string("release manifest is not a JSON object"));

  ReleaseManifest m;
  auto version = string_field(root, "version", true, "release manifest");
  if (!version) return fail(version.error());
  auto semver = parse_semver(*version);
  if (!semver) return fail("release manifest: " + semver.error());
  m.version = *version;
  m.semver = std::move(*semver);

  auto notes = string_field(root, "notes", false, "release manifest");
  if (!notes) return fail(notes.error());
  m.notes = std::move(*notes);
  auto pub_date = string_field(root, "pub_date", false, "release manifest");
  if (!pub_date) return fail(pub_date.error());
  if (!pub_date->empty() && !is_rfc3339(*pub_date))
    return fail(std::string("release manifest's \"pub_date\" is not an RFC 3339 date-time"));
  m.pub_date = std::move(*pub_date);

  auto platforms = root.find("platforms");
  if (platforms == root.end() || !platforms->is_object())
    return fail(std::string("release manifest has no \"platforms\" object"));
  // Only our entry is read: a fault in another platform's entry must not
  // stop this one from updating.
  if (auto entry = platforms->find(std::string(platform)); entry != platforms->end()) {
    std::string where = "platform \"" + std::string(platform) + "\"";
    if (!entry->is_object()) return fail(where + " is not an object");
    auto url = string_field(*entry, "url", true, where);
    if (!url) return fail(url.error());
    auto signature = string_field(*entry, "signature", true, where);
    if (!signature) return fail(signature.error());
    // string_field accepts "" even for a required field, so emptiness is refused here.
    if (url->empty() || signature->empty()) return fail(where + " has an empty url or signature");
    m.release = PlatformRelease{std::move(*url), std::move(*signature)};
  }
  return m;
}

}  // namespace pelnara::updater
