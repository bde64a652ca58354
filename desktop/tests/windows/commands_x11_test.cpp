// Finding and placing the image editor's window on a real X server (Xvfb),
// including windows that vanish while the desktop is being scanned.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

#include "virtual_screen.hpp"
#include "windows/photoshop_layout.hpp"

namespace pelnara::windows {
namespace {

using testing::VirtualScreen;

TEST(X11Layout, MovesTheFirstVisibleEditorWindowAboveTheToolbar) {
  VirtualScreen screen;
  if (!screen.display()) GTEST_SKIP() << "Xvfb could not be started";
  // Three decoys surround the editor: a hidden window with a matching title, a visible one with
  // another title, and a second match opened later. The editor itself has only WM_NAME, with the
  // product name at the end of its title.
  screen.open("Adobe Photoshop 2024", false);  // hidden: passed over
  screen.open("Terminal", true);
  Window editor = screen.open("Untitled-1 @ 66.7% (RGB/8) - Adobe Photoshop", true, /*utf8_name=*/false);
  Window second = screen.open("Adobe Photoshop 2024", true);

  auto desktop = open_x11_desktop();
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_EQ((*desktop)->primary_screen_size().width, 1920);
  EXPECT_EQ((*desktop)->primary_screen_size().height, 1080);
  // The toolbar takes 340 of the screen's 1080 rows, so the editor should get 1080 - 340 = 740
  // rows at full width, starting at the top left corner.
  auto answer = setup_photoshop_layout(**desktop, 340);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Photoshop found and resized!");
  auto moved = screen.geometry(editor);
  EXPECT_EQ(moved.x, 0);
  EXPECT_EQ(moved.y, 0);
  EXPECT_EQ(moved.width, 1920);
  EXPECT_EQ(moved.height, 740);
  EXPECT_EQ(screen.geometry(second).width, 300) << "only the first match moves";
}

TEST(X11Layout, WindowsThatVanishMidScanAreSkipped) {
  VirtualScreen screen;
  if (!screen.display()) GTEST_SKIP() << "Xvfb could not be started";
  Window first = screen.open("Files", true);
  Window doomed = screen.open("Adobe Photoshop (closing)", true);
  Window editor = screen.open("Adobe Photoshop", true);

  auto desktop = open_x11_desktop();
  ASSERT_TRUE(desktop) << desktop.error();
  // Destroy the second window once the scan has listed it.
  struct Wrapper : DesktopWindows {
    DesktopWindows* real;
    VirtualScreen* screen;
    Window first, doomed;
    // Passes the real scan through and destroys the doomed window when the first one is visited.
    // The XSync completes the destruction on the server before the scan goes on, so the next
    // queries about that window meet an id that no longer exists.
    tl::expected<void, std::string> enumerate(const std::function<bool(const TopLevelWindow&)>& visit) override {
      return real->enumerate([&](const TopLevelWindow& w) {
        if (w.id == first) {
          XDestroyWindow(screen->display(), doomed);
          XSync(screen->display(), False);
        }
        return visit(w);
      });
    }
    shell::PhysicalSize primary_screen_size() override { return real->primary_screen_size(); }
    bool move_resize(std::uint64_t id, int x, int y, int w, int h) override {
      return real->move_resize(id, x, y, w, h);
    }
  } wrapper;
  wrapper.real = desktop->get();
  wrapper.screen = &screen;
  wrapper.first = first;
  wrapper.doomed = doomed;
  auto answer = setup_photoshop_layout(wrapper, 1080);  // zero height: the move is refused
  EXPECT_EQ(answer.value_or(answer.error()), "Photoshop found and resized!");
  // The editor keeps the width it was opened with, so the answer above depends on finding the
  // window and not on moving it.
  EXPECT_EQ(screen.geometry(editor).width, 300);
  // A refused move of an existing window is trapped too.
  EXPECT_FALSE((*desktop)->move_resize(doomed, 0, 0, 100, 100));
}

TEST(X11Layout, NoEditorAndNoDisplay) {
  {
    VirtualScreen screen;
    if (!screen.display()) GTEST_SKIP() << "Xvfb could not be started";
    screen.open("Terminal", true);
    auto desktop = open_x11_desktop();
    ASSERT_TRUE(desktop);
    EXPECT_EQ(setup_photoshop_layout(**desktop, 340).error(), "Photoshop is not running or not visible.");
  }
  testing::ScopedEnv display("DISPLAY", ":9999");
  EXPECT_FALSE(open_x11_desktop());
}

}  // namespace
}  // namespace pelnara::windows
