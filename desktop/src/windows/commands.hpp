// The application and window commands: version, the main window's title,
// exit, closing and placing the calling window, the Engine's reachability,
// the album sizes and user profile cached at boot, the pending export
// queue, placing the image editor's window, and opening the settings, album
// export and controls windows.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "pelnara/base/result.hpp"
#include "windows/photoshop_layout.hpp"

namespace pelnara::dispatcher {
class Registry;
}

namespace pelnara::windows {

inline constexpr const char* kNotAWebviewWindow = "current webview is not a WebviewWindow";
inline constexpr const char* kNoCachedData = "No cached data available";

// Opens the desktop for setup_photoshop_layout; tests hand in a fake.
using DesktopOpener = std::function<Result<std::unique_ptr<DesktopWindows>>()>;

void register_commands(dispatcher::Registry& registry, DesktopOpener open_desktop = open_x11_desktop);

}  // namespace pelnara::windows
