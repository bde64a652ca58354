// get_psd_thumbnail: a square JPEG preview of a PSD's composite for the
// Converter screen's cards.
#pragma once
#include <cstdint>
#include <string>

#include "pelnara/base/result.hpp"

namespace pelnara::converter {

inline constexpr int kPsdPreviewSide = 200;
inline constexpr int kPsdPreviewQuality = 75;
// Largest composite, as 8-bit RGBA at full size, that a preview decodes;
// checked from the header before any row is read.
inline constexpr std::uint64_t kPreviewDecodedBytesLimit = 536870912;

// "data:image/jpeg;base64,..." of the composite stretched or squeezed to
// 200 x 200 by a triangle filter, alpha dropped without blending (the colour
// stored under transparency shows). The error is the file's, the reader's,
// the size limit's or the encoder's text.
Result<std::string> psd_thumbnail(const std::string& file_path,
                                  std::uint64_t decoded_bytes_limit = kPreviewDecodedBytesLimit);

}  // namespace pelnara::converter
