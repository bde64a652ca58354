// Semantic versions (SemVer 2.0.0) and their precedence.
#pragma once
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pelnara/base/result.hpp"

namespace pelnara::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated pre-release identifiers; empty for a release.
  std::vector<std::string> pre_release;
  // Kept for display only; precedence ignores it.
  std::string build;
};

// Strict: no leading "v", no leading zeros in numeric parts, no empty
// identifiers, numbers that fit in 64 bits, at most 256 characters.
Result<SemVer> parse_semver(std::string_view text);

// SemVer precedence: build metadata is ignored, a pre-release sorts before
// its release, identifiers compare numerically when both are numeric.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace pelnara::updater
