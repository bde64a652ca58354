// The release manifest of the update feed:
//
//   {"version": "13.8.0", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
//
// version: a semantic version without a leading "v"; notes and pub_date
// (RFC 3339) are optional; platforms maps a platform key to the package's
// address and its minisign signature (the .minisig text or its Base64).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "pelnara/base/result.hpp"
#include "semver.hpp"

namespace pelnara::updater {

// The platform key of this build.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// Bound on the manifest's size, before it is parsed.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

struct PlatformRelease {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  std::string version;  // as written
  SemVer semver;
  std::string notes;
  std::string pub_date;  // empty when absent
  // The entry of the requested platform, when the feed has one.
  std::optional<PlatformRelease> release;
};

// Strict: a JSON object with the types above. Only the requested platform's
// entry is read.
Result<ReleaseManifest> parse_manifest(std::string_view text, std::string_view platform = kPlatformKey);

}  // namespace pelnara::updater
