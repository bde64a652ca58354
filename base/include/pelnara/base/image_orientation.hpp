// EXIF orientation applied to pixels: the mirror and rotation that bring an
// image stored with an Orientation tag (1..8) upright. Works on the rows the
// decoders of image_decoders.hpp write (any stride, any number of 8-bit
// interleaved channels), so OpenCV callers pass their matrices' rows.
#pragma once
#include <cstdint>

#include "pelnara/base/image_decoders.hpp"
#include "pelnara/base/image_resample.hpp"

namespace pelnara::base {

// Orientations 5 to 8 store the picture with its width and height exchanged.
bool swaps_sides(std::uint32_t orientation);

// Writes `stored` upright into the rows `into` gives for the upright size
// (width and height exchanged when swaps_sides) and stored.channels.
// Orientations other than 2..8 leave the image as it is: nothing is asked
// of `into` and the answer is false.
bool write_upright(const ImageView& stored, std::uint32_t orientation, const RowsAllocator& into);

}  // namespace pelnara::base
