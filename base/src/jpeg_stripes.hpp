// The optimised-tables JPEG encode spread over threads: horizontal stripes of
// whole MCU rows are encoded at once, one set of Huffman tables is built from
// the whole image's statistics, and the stripes are joined by restart
// markers (one per MCU row) into one baseline scan. The coefficients are
// libjpeg's own, so the picture decodes to the same pixels as the one-thread
// encode.
#pragma once
#include "pelnara/base/image_encoders.hpp"

namespace pelnara::base::detail {

Result<void> encode_jpeg_stripes(std::uint32_t width, std::uint32_t height, const RowFeed& rgb_rows,
                                 const JpegSettings& settings, int fd);

}  // namespace pelnara::base::detail
