#include "updater.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "http_get.hpp"
#include "install.hpp"
#include "minisign.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/host_setting.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara/base/url.hpp"
#include "pelnara/build_settings.hpp"
#include "semver.hpp"

namespace fs = std::filesystem;

namespace pelnara::updater {
namespace {

// Closes the download on every early return of install. After its own close, install sets fd to -1
// so that the same number is not closed twice.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Result<fs::path> install(const UpdaterConfig& config, const Update& update, const ProgressCallbacks& progress) {
  // "app/" must name the folder itself, or the staging folder would land inside it.
  fs::path tree = fs::absolute(config.install_tree).lexically_normal();
  // "/opt/app/" normalises to a path with an empty last component, so has_filename is false and
  // parent_path gives "/opt/app".
  if (!tree.has_filename()) tree = tree.parent_path();
  if (tree.empty() || tree == tree.root_path() || !fs::is_directory(tree))
    return fail("install tree is not a folder: " + config.install_tree.string());

  // A bad key or signature fails before anything is downloaded.
  auto key = parse_public_key_base64(config.public_key);
  if (!key) return fail("updater public key: " + key.error());
  auto signature = parse_signature(update.signature);
  if (!signature) return fail("update signature: " + signature.error());

  auto staging = StagingArea::create(tree);
  if (!staging) return fail(staging.error());
  fs::path package = staging->package_path();
  // O_EXCL makes the open fail if the name already exists, even as a symbolic link, so the
  // download starts in a new file.
  FdCloser file{::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (file.fd < 0) return fail("cannot create the download file: " + base::os_error_text(errno));

  HttpGetOptions options;
  options.max_bytes = config.max_package_bytes;
  options.on_start = [&](std::optional<std::uint64_t> length) {
    if (progress.on_start) progress.on_start(length);
  };
  options.on_data = [&](std::string_view chunk) -> Result<void> {
    // Write first, report second: the progress counts only bytes that were handed to the file.
    if (auto ok = base::write_all(file.fd, chunk); !ok) return fail("cannot write the download: " + ok.error());
    if (progress.on_chunk) progress.on_chunk(chunk.size());
    return {};
  };
  if (auto ok = http_get(update.url, options); !ok) return fail(ok.error());
  // A write can succeed and its data still fail to reach the disk, so both fsync and close are
  // checked. Each errno is saved at once because the next call may overwrite it; if both fail, the
  // fsync error is reported.
  bool synced = ::fsync(file.fd) == 0;
  int sync_error = errno;
  bool closed = ::close(file.fd) == 0;
  int close_error = errno;
  file.fd = -1;
  if (!synced || !closed)
    return fail("cannot write the download: " + base::os_error_text(synced ? close_error : sync_error));

  // Keep this ahead of unpack: the archive's contents are handled only after the signature check
  // has passed.
  if (auto ok = verify_file(package, *signature, *key, config.max_package_bytes); !ok)
    return fail("update package refused: " + ok.error());
  if (auto ok = staging->unpack(package); !ok) return fail("update package refused: " + ok.error());
  if (auto ok = staging->swap_into(tree); !ok) return fail(ok.error());
  // Runs before the relaunch target is worked out, so a caller that needs the path must wait for
  // the return value.
  if (progress.on_finish) progress.on_finish();
  return relaunch_target(tree);
}

}  // namespace

Result<std::string> storage_host() {
  return base::host_setting("PELNARA_STORAGE_URL", build_settings::storage_url, "Storage host setting");
}

Result<UpdaterConfig> default_config() {
  auto host = storage_host();
  if (!host) return fail(host.error());
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the running program: " + ec.message());
  UpdaterConfig config;
  config.feed_url = *host + std::string(kFeedPath);
  config.public_key = std::string(build_settings::updater_pubkey);
  config.current_version = std::string(build_settings::app_version);
  config.install_tree = program.parent_path();
  return config;
}

Result<std::optional<Update>> check_for_update(const UpdaterConfig& config) try {
  auto current = parse_semver(config.current_version);
  if (!current) return fail("current " + current.error());
  auto text = http_get_text(config.feed_url, kMaxManifestBytes);
  if (!text) return fail(text.error());
  auto manifest = parse_manifest(*text, config.platform);
  if (!manifest) return fail(manifest.error());
  if (compare_precedence(manifest->semver, *current) <= 0) return std::optional<Update>();
  if (!manifest->release) return fail("version " + manifest->version + " has no package for " + config.platform);
  if (auto ok = base::check_transport(manifest->release->url); !ok) return fail("update package: " + ok.error());
  return Update{manifest->version, manifest->notes, manifest->pub_date, manifest->release->url,
                manifest->release->signature};
} catch (const std::exception& e) {
  return fail(std::string("update check failed: ") + e.what());
}

// The function-level try also catches what install throws, such as a filesystem_error from
// fs::absolute or fs::is_directory.
Result<fs::path> download_and_install(const UpdaterConfig& config, const Update& update,
                                      const ProgressCallbacks& progress) try {
  return install(config, update, progress);
} catch (const std::exception& e) {
  return fail(std::string("update failed: ") + e.what());
}

}  // namespace pelnara::updater
