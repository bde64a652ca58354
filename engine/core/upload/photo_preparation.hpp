// The photo a project upload sends: decoded, turned upright by its EXIF
// orientation, fitted within 1280 x 1280 with a Lanczos filter, sharpened
// with an unsharp mask (sigma 1, 120 %, threshold 3) and encoded as JPEG of
// quality 75 with optimised Huffman tables, all in memory.
#pragma once
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::engine::upload {

inline constexpr int kFitSide = 1280;

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The size a photo of `size` is given to fit within `limit` x `limit`: kept
// when both sides fit (never enlarged); otherwise the longer side becomes
// `limit` and the shorter the whole number on either side of the exact value
// whose ratio is closer to the photo's.
PixelSize fit_within(PixelSize size, int limit = kFitSide);

// How a JPEG is decoded: at the smallest of the scales 1/8, 1/4 and 1/2
// that stays at least twice the fitted size, else in full; or always in full
// (the reference the scaled decode is measured against).
enum class JpegScale { reduced, full };

// The decoded, upright and fitted photo before sharpening: 1 (grey), 3 (RGB)
// or 4 (CMYK as stored) channels of 8 bits. RGBA and palette images come
// out as RGB, their transparency dropped; grey with alpha and 16-bit grey
// are refused, as JPEG cannot hold them.
Result<cv::Mat> fitted_photo(const std::filesystem::path& file, JpegScale scale = JpegScale::reduced);

// Pixel-wise unsharp mask of the prepared photo.
cv::Mat sharpen(const cv::Mat& image);

// JPEG of quality 75 with optimised Huffman tables.
Result<std::string> encode_jpeg(const cv::Mat& image);

// The whole preparation: fitted_photo, sharpen, encode_jpeg.
Result<std::string> prepare_photo(const std::filesystem::path& file, JpegScale scale = JpegScale::reduced);

}  // namespace pelnara::engine::upload
