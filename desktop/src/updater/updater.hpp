// The updater: checks the release manifest of the update feed, downloads the
// package of a newer version, verifies its minisign signature and swaps it
// in as the install tree. Blocking calls; run them off the UI thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "manifest.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::updater {

inline constexpr std::string_view kFeedPath = "/Updates/updates.json";

struct UpdaterConfig {
  std::string feed_url;
  // Base64 of the minisign public-key file.
  std::string public_key;
  std::string current_version;
  std::string platform{kPlatformKey};
  // The folder that holds the program; replaced as a whole by an update.
  std::filesystem::path install_tree;
  std::uint64_t max_package_bytes = std::uint64_t{2} << 30;
};

// The storage host: PELNARA_STORAGE_URL when set and not empty, otherwise
// the build setting; https, or plain http to a loopback host. Trailing
// slashes are dropped.
Result<std::string> storage_host();

// The feed under the storage host, the built-in key and version, and the
// folder of the running program as the install tree.
Result<UpdaterConfig> default_config();

struct Update {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// Nothing when the feed's version is not strictly newer than the current
// one. A newer version without an entry for our platform is an error.
Result<std::optional<Update>> check_for_update(const UpdaterConfig& config);

struct ProgressCallbacks {
  // Download started, with its length when the server announced it.
  std::function<void(std::optional<std::uint64_t> content_length)> on_start;
  // One per received chunk, with its size in bytes.
  std::function<void(std::size_t chunk_bytes)> on_chunk;
  // The package is verified and installed; a relaunch runs the new version.
  std::function<void()> on_finish;
};

// Downloads, verifies and installs the update. Answers the program to
// relaunch (inside the new tree). On failure the old tree is left as it was.
Result<std::filesystem::path> download_and_install(const UpdaterConfig& config, const Update& update,
                                                   const ProgressCallbacks& progress);

}  // namespace pelnara::updater
