// libFuzzer target for the parsers of what the update feed sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"

// Hands the same raw input, with its length and no closing NUL, to the manifest, signature,
// public-key and version parsers. Results are dropped, since only a crash or sanitizer report
// counts; a version that parses is also compared.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pelnara::updater::parse_manifest(text);
  (void)pelnara::updater::parse_signature(text);
  (void)pelnara::updater::parse_public_key_file(text);
  if (auto a = pelnara::updater::parse_semver(text)) {
    auto b = pelnara::updater::parse_semver("13.7.1");
    (void)pelnara::updater::compare_precedence(*a, *b);
  }
  return 0;
}
