/*
 * Parses semantic versions strictly and orders them by precedence. parse_semver peels the text
 * from the right, build metadata first, then the pre-release, and splits what remains into three
 * numbers. compare_precedence relies on the parser having refused empty identifiers and leading
 * zeros, so a SemVer filled in by hand must keep the same rules.
 */
#include "semver.hpp"

#include <algorithm>
#include <charconv>

#include "pelnara/base/result.hpp"

namespace pelnara::updater {
namespace {

// The error text in parse_semver spells this number out, so the two must change together.
constexpr std::size_t kMaxVersionLength = 256;

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and empty input gives one empty part. The
// callers' checks can therefore refuse them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return fail("version " + std::string(what) + " is not a number");
  if (s.size() > 1 && s[0] == '0') return fail("version " + std::string(what) + " has a leading zero");
  std::uint64_t value = 0;
  // from_chars reports overflow instead of wrapping, so 18446744073709551616, one above the 64-bit
  // maximum, is refused.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return fail("version " + std::string(what) + " is too large");
  return value;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  // Hides the namespace's fail within this function, so that errors made here and those passed on
  // from parse_number get the same prefix.
  auto fail = [&](const std::string& why) -> tl::unexpected<std::string> {
    return pelnara::fail("invalid version: " + why);
  };
  if (text.empty()) return fail("empty");
  if (text.size() > kMaxVersionLength) return fail("longer than 256 characters");

  SemVer v;
  std::string_view core = text;
  // The plus is handled before the hyphen because build metadata may contain hyphens: "1.0.0+a-b"
  // has no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    std::string_view build = core.substr(plus + 1);
    for (auto id : split_dots(build))
      if (!is_identifier(id)) return fail("bad build metadata");
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-rc-1" has the
  // single identifier "rc-1".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(core.substr(dash + 1))) {
      if (!is_identifier(id)) return fail("bad pre-release identifier");
      if (is_digits(id) && id.size() > 1 && id[0] == '0')
        return fail("numeric pre-release identifier has a leading zero");
      v.pre_release.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  auto numbers = split_dots(core);
  if (numbers.size() != 3) return fail("expected major.minor.patch");
  auto major = parse_number(numbers[0], "major");
  if (!major) return fail(major.error());
  auto minor = parse_number(numbers[1], "minor");
  if (!minor) return fail(minor.error());
  auto patch = parse_number(numbers[2], "patch");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Equality must be settled first, or two equal releases would fall into the next line and
  // compare as greater.
  if (a.pre_release.empty() && b.pre_release.empty()) return std::strong_ordering::equal;
  if (a.pre_release.empty()) return std::strong_ordering::greater;
  if (b.pre_release.empty()) return std::strong_ordering::less;
  std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    bool xn = is_digits(x), yn = is_digits(y);
    // Length decides first, so "9" sorts before "10", which plain text order would reverse.
    // Nothing is converted, so identifiers too long for 64 bits compare correctly too.
    if (xn && yn) {
      // Equal-length digit strings without leading zeros compare as numbers.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier sorts before one with letters or hyphens: "1" comes before "alpha".
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal, so the longer list wins: "1.0.0-alpha" comes before
  // "1.0.0-alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace pelnara::updater
