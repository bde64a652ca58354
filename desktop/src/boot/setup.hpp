// The setup hook: stored session, URL scheme, deep-link subscription, the
// Engine with its output watcher, and the upload-sync worker. Never fails.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>

#include "app/state.hpp"
#include "pelnara/shell/app.hpp"

namespace pelnara::boot {

inline constexpr const char* kEngineRelativePath = "bin/engine/Pelnara Engine";
inline constexpr const char* kEngineUnbufferedSwitch = "PELNARA_ENGINE_UNBUFFERED";

// The sealed form first, then the older plain form over it (each plain
// member that is a text wins). Nothing is loaded without a folder or file.
void load_stored_session(app::AppState& state, const std::optional<std::filesystem::path>& app_data_dir);

// Starts the Engine executable (in its own folder, standard input held open)
// and its output watcher; false, and nothing stored, when the executable is
// missing or does not start.
bool start_engine(shell::App& app, const std::filesystem::path& executable);

// The folder of the running program's executable.
std::optional<std::filesystem::path> program_folder();

struct SetupOptions {
  // Another program started as the Engine (the exit tests' stand-in);
  // otherwise bin/engine/Pelnara Engine beside the program.
  std::optional<std::filesystem::path> engine_executable;
};

void setup_app(shell::App& app, std::shared_ptr<app::Notifier> sync_trigger, const SetupOptions& options = {});

}  // namespace pelnara::boot
