/*
 * Finds the image editor among the top-level windows and stretches it over the screen area above
 * the toolbar. setup_photoshop_layout runs the enumeration with photoshop_window_probe as its
 * visitor; the probe matches on the title as title_as_read gives it and ends the scan at the first
 * match by answering false. The found flag, passed by reference, carries the outcome back.
 */
#include "windows/photoshop_layout.hpp"

#include "pelnara/base/result.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::windows {

namespace {

constexpr std::size_t kTitleUnits = 511;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    // Two bytes, for example: 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string title_as_read(std::string_view utf8_title) {
  // Valid UTF-8 first, so every sequence below is well formed.
  std::string text = base::utf8_lossy(utf8_title);
  std::string out;
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size() && units < kTitleUnits;) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask strips the length bits from the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    if (c >= 0x10000) {
      // A pair; when only its first half fits it decodes as a replacement.
      if (units + 2 > kTitleUnits) {
        append_utf8(out, 0xFFFD);
        units += 1;
        break;
      }
      units += 2;
    } else {
      units += 1;
    }
    append_utf8(out, c);
  }
  return out;
}

bool photoshop_window_probe(DesktopWindows& desktop, const TopLevelWindow& window, std::int32_t app_height,
                            bool& found) {
  std::string title = title_as_read(window.title);
  if (title.empty()) return true;
  if (title.find(kEditorTitleMark) == std::string::npos || !window.visible) return true;
  // Physical pixels, and app_height is subtracted unscaled, so it must be physical too. With 1920
  // by 1080 and an app_height of 95 the window becomes 1920 by 985.
  auto screen = desktop.primary_screen_size();
  // A refused move still counts as found.
  (void)desktop.move_resize(window.id, 0, 0, screen.width, screen.height - app_height);
  found = true;
  return false;
}

Result<std::string> setup_photoshop_layout(DesktopWindows& desktop, std::int32_t app_height) {
  bool found = false;
  auto scanned = desktop.enumerate(
      [&](const TopLevelWindow& window) { return photoshop_window_probe(desktop, window, app_height, found); });
  // Tested before scanned, so a window that was found counts as success whatever the enumeration
  // itself reports.
  if (found) return std::string(kLayoutDone);
  if (!scanned) return fail(kLayoutScanFailed);
  return fail(kLayoutNotFound);
}

}  // namespace pelnara::windows
