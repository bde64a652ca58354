// The settings, album export and controls windows. All three are owned by
// the main window and stay above it; while the settings or export window
// exists the main window is disabled, like under a modal dialog.
#pragma once
#include <memory>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"
#include "pelnara/shell/app.hpp"

namespace pelnara::windows {

inline constexpr const char* kMainNotFound = "Main window not found";
inline constexpr const char* kSettingsLabel = "settings";
inline constexpr const char* kExporterLabel = "exporter";
inline constexpr const char* kControlsLabel = "controls";

shell::WindowOptions settings_window_options();
shell::WindowOptions export_window_options();
shell::WindowOptions controls_window_options(shell::LogicalPosition position);

// The controls window's outer top-left in logical units, from the main
// window's outer position and inner size (physical) and its scale factor:
// above the right end of the main window.
shell::LogicalPosition controls_placement(shell::PhysicalPosition main_outer, shell::PhysicalSize main_inner,
                                          double scale);

// Answers "Main window not found" without a main window; an existing
// settings window is shown and focused instead of built again.
Result<void> open_settings_window(shell::App& app);
// Stores the queue in ExportState first, so it is kept even when opening
// fails; an existing export window is shown and focused.
Result<void> open_export_window(shell::App& app, nlohmann::json queue);
// A second controls window fails with the shell's duplicate-label error.
Result<void> open_controls_window(shell::App& app);

// Minimises or restores the controls window as the main window's state
// event says (its raw payload text holds "minimized", "restored" or
// "focused"). Registered on the main window for each controls window built.
void controls_state_listener(shell::App& app, std::shared_ptr<shell::Window> controls);

// Evaluates the bridge script compiled into the program in the window (its
// outcome is not awaited). Without one nothing happens.
void evaluate_bridge(const shell::App& app, shell::Window& window);

}  // namespace pelnara::windows
