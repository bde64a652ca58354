// An Xvfb of 1920 x 1080 on a free display for a test's life, set as the
// process's DISPLAY meanwhile, with a few plain X11 windows of its own.
#pragma once
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "pelnara/testing/scoped_env.hpp"

extern char** environ;

namespace pelnara::testing {

class VirtualScreen {
 public:
  VirtualScreen() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", fd.c_str(), "-screen", "0",
                          "1920x1080x24",  "-nolisten",  "tcp",      nullptr};
    // Its output goes nowhere, so it holds none of the test's pipes.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid_ && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return;
    display_env_.set("DISPLAY", ":" + number);
    display_ = XOpenDisplay(nullptr);
  }
  ~VirtualScreen() {
    if (display_) XCloseDisplay(display_);
    if (pid_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Display* display() const { return display_; }

  ::Window open(const std::string& title, bool mapped, bool utf8_name = true) {
    ::Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 300, 200, 0, 0, 0);
    if (utf8_name) {
      XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False),
                      XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    } else {
      XStoreName(display_, w, title.c_str());
    }
    if (mapped) XMapWindow(display_, w);
    XSync(display_, False);
    return w;
  }

  XWindowAttributes geometry(::Window w) {
    XSync(display_, False);
    XWindowAttributes a{};
    XGetWindowAttributes(display_, w, &a);
    return a;
  }

 private:
  pid_t pid_ = 0;
  ScopedEnv display_env_;
  Display* display_ = nullptr;
};

}  // namespace pelnara::testing
