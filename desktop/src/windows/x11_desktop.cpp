// The desktop's windows through Xlib, on a connection of our own so the
// shell's own X traffic is not disturbed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <vector>

#include "pelnara/base/result.hpp"
#include "windows/photoshop_layout.hpp"

namespace pelnara::windows {

namespace {

// Counts X errors of our connection instead of letting Xlib end the
// process; errors of other connections go to the handler that was there.
// Traps nest (a probe inside a scan); the outermost installs and restores.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : own_(display) {
    if (depth_++ == 0) {
      display_ = display;
      errors_ = 0;
      previous_ = XSetErrorHandler(&ErrorTrap::handle);
    }
  }
  ~ErrorTrap() {
    XSync(own_, False);
    if (--depth_ == 0) {
      XSetErrorHandler(previous_);
      display_ = nullptr;
    }
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // True when no error arrived since the last check.
  bool clean() {
    XSync(own_, False);
    bool ok = errors_ == 0;
    errors_ = 0;
    return ok;
  }

 private:
  static int handle(Display* display, XErrorEvent* event) {
    if (display == display_) {
      ++errors_;
      return 0;
    }
    return previous_ ? previous_(display, event) : 0;
  }
  Display* own_;
  // Xlib's error handler is one per process; the scan runs on one thread.
  static inline int depth_ = 0;
  static inline Display* display_ = nullptr;
  static inline int errors_ = 0;
  static inline XErrorHandler previous_ = nullptr;
};

class X11Desktop final : public DesktopWindows {
 public:
  explicit X11Desktop(Display* display) : display_(display) {}
  ~X11Desktop() override { XCloseDisplay(display_); }

  Result<void> enumerate(const std::function<bool(const TopLevelWindow&)>& visit) override {
    ErrorTrap trap(display_);
    auto windows = top_level_windows();
    if (!trap.clean() || !windows) return fail("the window list could not be read");
    for (Window id : *windows) {
      TopLevelWindow window{id, title(id), false};
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display_, id, &attributes) != 0) window.visible = attributes.map_state == IsViewable;
      // A window that vanished meanwhile is skipped.
      if (!trap.clean()) continue;
      if (!visit(window)) break;
    }
    return {};
  }

  shell::PhysicalSize primary_screen_size() override {
    ErrorTrap trap(display_);
    int screen = DefaultScreen(display_);
    shell::PhysicalSize size{DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
    Window root = RootWindow(display_, screen);
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(display_, &event_base, &error_base)) {
      RROutput primary = XRRGetOutputPrimary(display_, root);
      if (XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root)) {
        if (primary != None) {
          if (XRROutputInfo* output = XRRGetOutputInfo(display_, resources, primary)) {
            if (output->crtc != None) {
              if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display_, resources, output->crtc)) {
                if (crtc->width > 0 && crtc->height > 0) size = {int(crtc->width), int(crtc->height)};
                XRRFreeCrtcInfo(crtc);
              }
            }
            XRRFreeOutputInfo(output);
          }
        }
        XRRFreeScreenResources(resources);
      }
    }
    (void)trap.clean();
    return size;
  }

  bool move_resize(std::uint64_t id, int x, int y, int width, int height) override {
    if (width <= 0 || height <= 0) return false;
    ErrorTrap trap(display_);
    XMoveResizeWindow(display_, Window(id), x, y, unsigned(width), unsigned(height));
    XFlush(display_);
    return trap.clean();
  }

 private:
  // The window manager's client list when there is one (the managed
  // top-level windows, oldest first), else the root's children.
  std::optional<std::vector<Window>> top_level_windows() {
    Window root = DefaultRootWindow(display_);
    Atom client_list = XInternAtom(display_, "_NET_CLIENT_LIST", True);
    if (client_list != None) {
      auto ids = window_property(root, client_list);
      if (ids && !ids->empty()) return ids;
    }
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, root, &root_return, &parent, &children, &count) == 0) return std::nullopt;
    std::vector<Window> out(children, children + count);
    if (children) XFree(children);
    return out;
  }

  std::optional<std::vector<Window>> window_property(Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, property, 0, 1 << 16, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) != Success) {
      return std::nullopt;
    }
    std::vector<Window> out;
    if (data && type == XA_WINDOW && format == 32) {
      auto* ids = reinterpret_cast<unsigned long*>(data);  // format 32 comes as longs
      out.assign(ids, ids + count);
    }
    if (data) XFree(data);
    return out;
  }

  // _NET_WM_NAME (UTF-8), else WM_NAME.
  std::string title(Window window) {
    Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    // 512 UTF-16 units are at most 2048 bytes of UTF-8.
    if (XGetWindowProperty(display_, window, net_name, 0, 512, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data && type == utf8 && format == 8) {
      out.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    if (!out.empty()) return out;
    char* name = nullptr;
    if (XFetchName(display_, window, &name) != 0 && name) {
      out = name;
      XFree(name);
    }
    return out;
  }

  Display* display_;
};

}  // namespace

Result<std::unique_ptr<DesktopWindows>> open_x11_desktop() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("no X display");
  return std::unique_ptr<DesktopWindows>(std::make_unique<X11Desktop>(display));
}

}  // namespace pelnara::windows
