// The staged boot behind the splash page: Engine wait, session, cloud key,
// session check, cloud assets, then the main window.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara/shell/app.hpp"
#include "pelnara_server/cloud_client.hpp"

namespace pelnara::boot {

inline constexpr const char* kEngineTimeout = "Pelnara_ENGINE_TIMEOUT";
inline constexpr const char* kStepEngine = "ENGINE_WAIT";
inline constexpr const char* kStepKey = "KEY_SYNC";
inline constexpr const char* kStepSession = "SESSION";
inline constexpr const char* kStepAssets = "ASSET_SYNC";
inline constexpr const char* kStepWindow = "WINDOW_BUILD";
inline constexpr const char* kProgressEvent = "boot-progress";
inline constexpr int kEngineChecks = 150;
inline constexpr std::chrono::milliseconds kEngineCheckPause{100};
inline constexpr std::chrono::milliseconds kReadyPause{400};

// The boot's pauses; tests replace it so they need not sleep.
struct BootClock {
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

struct BootOptions {
  BootClock clock;
  cloud::CloudRequestOptions cloud;
};

// The error code of a failed cloud step (no report).
std::string boot_error_code(std::string_view step, std::string_view error);
// boot_error_code, and the code reported to the cloud in the background.
std::string classify_boot_error(shell::App& app, std::string_view step, std::string_view error,
                                const cloud::CloudRequestOptions& cloud = {});
// Files {error, step} with the cloud on a task of its own (outcome discarded)
// and answers the code unchanged.
std::string report_boot_error(shell::App& app, std::string_view step, std::string_view code,
                              const cloud::CloudRequestOptions& cloud = {});

void emit_boot_progress(shell::App& app, const std::string& window_label, const std::string& message,
                        std::uint8_t percent);

Result<void> fetch_server_public_key(const std::shared_ptr<app::AppState>& state,
                                     const cloud::CloudRequestOptions& cloud = {});
Result<void> sync_cloud_assets(const std::shared_ptr<app::AppState>& state,
                               const cloud::CloudRequestOptions& cloud = {});

// The boot command's body. Answers null once the main window is shown and
// the calling window closed, otherwise the error code. Blocks: runs on a
// worker, never on the main loop.
Result<nlohmann::json> run_boot_sequence(shell::App& app, const std::string& window_label,
                                         const BootOptions& options = {});

}  // namespace pelnara::boot
