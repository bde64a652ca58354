// Lanczos (a = 3) resampling of 8-bit images whose filter support widens
// with the reduction factor, so shrinking averages every source pixel
// instead of sampling (OpenCV's INTER_LANCZOS4 keeps a fixed 8-tap window
// and aliases when shrinking). Separable: a vertical pass, then a horizontal one
// (on the transposed image), with fixed-point weights and an 8-bit
// intermediate.
#pragma once
#include <opencv2/core.hpp>

namespace pelnara::engine::upload {

// `image` of 1 to 4 channels of 8 bits, resized to width x height (each >= 1).
cv::Mat lanczos_resize(const cv::Mat& image, int width, int height);

}  // namespace pelnara::engine::upload
