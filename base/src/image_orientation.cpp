#include "pelnara/base/image_orientation.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace pelnara::base {

namespace {

// Where the stored pixel of upright (x, y) starts: origin + x * dx + y * dy
// bytes into the stored rows.
struct Walk {
  std::ptrdiff_t origin = 0;
  std::ptrdiff_t dx = 0;
  std::ptrdiff_t dy = 0;
};

Walk walk_of(const ImageView& stored, std::uint32_t orientation) {
  const std::ptrdiff_t pixel = stored.channels;
  const auto row = static_cast<std::ptrdiff_t>(stored.stride);
  const std::ptrdiff_t last_column = (stored.width - 1) * pixel;
  const std::ptrdiff_t last_row = (stored.height - 1) * row;
  switch (orientation) {
    case 2: return {last_column, -pixel, row};              // mirrored left to right
    case 3: return {last_column + last_row, -pixel, -row};  // turned half round
    case 4: return {last_row, pixel, -row};                 // mirrored top to bottom
    case 5: return {0, row, pixel};                         // transposed
    case 6: return {last_row, -row, pixel};                 // turned a quarter clockwise
    case 7: return {last_column + last_row, -row, -pixel};  // transposed the other way
    default: return {last_column, row, -pixel};             // 8: a quarter anticlockwise
  }
}

// Square tiles keep the rows a transposing walk reads in the cache.
constexpr int kTile = 64;

template <int kFixed>
void copy_pixels(const ImageView& stored, Walk walk, RowsBuffer out, int width, int height) {
  const std::size_t pixel = kFixed > 0 ? static_cast<std::size_t>(kFixed) : static_cast<std::size_t>(stored.channels);
  for (int y0 = 0; y0 < height; y0 += kTile) {
    const int y1 = std::min(height, y0 + kTile);
    for (int x0 = 0; x0 < width; x0 += kTile) {
      const int x1 = std::min(width, x0 + kTile);
      for (int y = y0; y < y1; ++y) {
        std::ptrdiff_t from = walk.origin + x0 * walk.dx + y * walk.dy;
        std::uint8_t* to = out.data + static_cast<std::size_t>(y) * out.stride + static_cast<std::size_t>(x0) * pixel;
        for (int x = x0; x < x1; ++x, from += walk.dx, to += pixel) std::memcpy(to, stored.data + from, pixel);
      }
    }
  }
}

}  // namespace

bool swaps_sides(std::uint32_t orientation) { return orientation >= 5 && orientation <= 8; }

bool write_upright(const ImageView& stored, std::uint32_t orientation, const RowsAllocator& into) {
  if (orientation < 2 || orientation > 8) return false;
  const bool swaps = swaps_sides(orientation);
  const int width = swaps ? stored.height : stored.width;
  const int height = swaps ? stored.width : stored.height;
  const RowsBuffer out = into(width, height, stored.channels);
  if (width <= 0 || height <= 0) return true;
  const Walk walk = walk_of(stored, orientation);
  switch (stored.channels) {
    case 1: copy_pixels<1>(stored, walk, out, width, height); break;
    case 3: copy_pixels<3>(stored, walk, out, width, height); break;
    case 4: copy_pixels<4>(stored, walk, out, width, height); break;
    default: copy_pixels<0>(stored, walk, out, width, height); break;
  }
  return true;
}

}  // namespace pelnara::base
