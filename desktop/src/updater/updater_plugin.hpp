// The updater plug-in: the page API's updater.check and
// downloadAndInstall over the updater core. Its operations run the core on
// the worker pool and report download progress to the page's callback.
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "pelnara/base/result.hpp"
#include "pelnara/shell/plugin.hpp"
#include "updater/updater.hpp"

namespace pelnara::updater {

// Managed state: the program that a relaunch must start after an update was
// installed (inside the new install tree). The process plug-in's restart
// reads it; empty while no update has been installed in this run.
class PendingRelaunch {
 public:
  void set(std::filesystem::path program) {
    std::lock_guard lock(mutex_);
    program_ = std::move(program);
  }
  std::optional<std::filesystem::path> get() const {
    std::lock_guard lock(mutex_);
    return program_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> program_;
};

struct UpdaterPluginOptions {
  // Where the feed is, the key, the version and the install tree; by default
  // the updater core's (storage host setting, built-in key and version, the
  // running program's folder).
  std::function<Result<UpdaterConfig>()> config;
};

// Operations "check" {} → null or {rid, version, currentVersion, date, body}
// and "download_and_install" {rid, onEvent} → null, with the progress events
// {event: "Started", data: {contentLength}}, {event: "Progress", data:
// {chunkLength}} and {event: "Finished"} sent to the callback onEvent.
shell::Plugin updater_plugin(UpdaterPluginOptions options = {});

}  // namespace pelnara::updater
