// Where the main window goes when a page resizes it: pure arithmetic on the
// primary screen, so fractional scale factors are checked without a display.
#pragma once
#include "pelnara/shell/types.hpp"

namespace pelnara::windows {

// Heights up to this (the compact toolbar) fix the window's size.
inline constexpr double kCompactHeight = 95;

// Outer top-left in logical units: centred across the full screen and 7
// units further left, the bottom edge 70 units above the screen's bottom.
inline shell::LogicalPosition resize_placement(const shell::Monitor& screen, double width, double height) {
  double scale = screen.scale_factor > 0 ? screen.scale_factor : 1.0;
  double screen_width = screen.size.width / scale;
  double screen_height = screen.size.height / scale;
  return {(screen_width - width) * 0.5 - 7, (screen_height - height) - 70};
}

inline bool is_compact(double height) { return height <= kCompactHeight; }

}  // namespace pelnara::windows
