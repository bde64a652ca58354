// Clicks the first pointer button at a point of the X screen through the
// XTest extension, as a user's click arrives (through the X server and the
// toolkit's event handling, unlike a WebDriver click, which the web view
// gets directly).
//
//   e2e_x_click <x> <y>      (on $DISPLAY)
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: e2e_x_click <x> <y>\n");
    return 2;
  }
  int x = 0, y = 0;
  try {
    x = std::stoi(argv[1]);
    y = std::stoi(argv[2]);
  } catch (...) {
    std::fprintf(stderr, "e2e_x_click: the point must be two integers\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "e2e_x_click: cannot open the display\n");
    return 1;
  }
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    std::fprintf(stderr, "e2e_x_click: the X server has no XTest extension\n");
    XCloseDisplay(display);
    return 1;
  }
  XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
