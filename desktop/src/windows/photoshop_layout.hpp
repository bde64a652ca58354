// Placing the image editor's main window so that it fills the screen above
// the application's toolbar.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pelnara/base/result.hpp"
#include "pelnara/shell/types.hpp"

namespace pelnara::windows {

inline constexpr const char* kEditorTitleMark = "Adobe Photoshop";
inline constexpr const char* kLayoutDone = "Photoshop found and resized!";
inline constexpr const char* kLayoutScanFailed = "System error while scanning windows.";
inline constexpr const char* kLayoutNotFound = "Photoshop is not running or not visible.";

struct TopLevelWindow {
  std::uint64_t id = 0;
  std::string title;  // UTF-8 as the window system gives it (may be invalid)
  bool visible = false;
};

// The desktop's top-level windows and the primary screen.
class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  // Calls visit for each top-level window in the system's order until it
  // answers false. Fails when the list of windows cannot be had.
  virtual Result<void> enumerate(const std::function<bool(const TopLevelWindow&)>& visit) = 0;
  // Physical pixels of the primary screen.
  virtual shell::PhysicalSize primary_screen_size() = 0;
  // Moves and resizes another program's window; false when refused.
  virtual bool move_resize(std::uint64_t id, int x, int y, int width, int height) = 0;
};

// The title as read into a buffer of 512 UTF-16 code units: at most 511
// units kept, then decoded with invalid units (a cut pair) replaced.
std::string title_as_read(std::string_view utf8_title);

// One window: moves it when it is the editor's and visible. Answers whether
// the scan goes on; sets found when it moved (or tried to move) one.
bool photoshop_window_probe(DesktopWindows& desktop, const TopLevelWindow& window, std::int32_t app_height,
                            bool& found);

// The whole command: success text, or one of the two failure texts.
Result<std::string> setup_photoshop_layout(DesktopWindows& desktop, std::int32_t app_height);

// The X11 desktop of $DISPLAY, with X errors trapped for every request (a
// window that vanishes mid-scan is skipped, never fatal). Fails without a
// display.
Result<std::unique_ptr<DesktopWindows>> open_x11_desktop();

}  // namespace pelnara::windows
