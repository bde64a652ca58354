// The GTK 3 + WebKitGTK 4.1 shell (X11).
#pragma once
#include <memory>

#include "pelnara/shell/app.hpp"

namespace pelnara::shell {

struct GtkOptions {
  int argc = 0;
  char** argv = nullptr;
  // Accept a WebDriver session (WebKitWebDriver starts the program for it).
  bool automation = false;
};

// Opens the display and starts the plug-ins in order.
Result<std::unique_ptr<App>> make_gtk_app(AppBuilder builder, Context context, GtkOptions options);

}  // namespace pelnara::shell
