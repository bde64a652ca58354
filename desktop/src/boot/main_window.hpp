// The main window: a strip along the bottom of the primary monitor, always
// on top except while maximised.
#pragma once
#include <memory>
#include <string>

#include "pelnara/shell/app.hpp"

namespace pelnara::boot {

inline constexpr const char* kMainLabel = "main";
inline constexpr double kMainHeight = 270;

shell::WindowOptions main_window_options(const std::string& version);

// Sizes and places the window on the primary monitor and attaches
// keep_main_on_top; without a monitor it leaves the window as built.
void place_main_window(shell::App& app, const std::shared_ptr<shell::Window>& window);

// For every resize or move: always on top unless maximised.
void keep_main_on_top(const std::shared_ptr<shell::Window>& window);

}  // namespace pelnara::boot
