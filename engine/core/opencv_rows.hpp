// OpenCV matrices of 8-bit samples as the rows base's image code reads and
// writes, for the Engine's modules that keep their pixels in cv::Mat.
#pragma once
#include <cstdint>

#include <opencv2/core.hpp>

#include "pelnara/base/image_decoders.hpp"
#include "pelnara/base/image_orientation.hpp"
#include "pelnara/base/image_resample.hpp"

namespace pelnara::engine {

inline base::ImageView rows_of(const cv::Mat& image) {
  return {image.data, image.step, image.cols, image.rows, image.channels()};
}

// Rows written straight into an 8-bit matrix of the size asked for.
inline base::RowsAllocator into(cv::Mat& image) {
  return [&image](int width, int height, int channels) {
    image.create(height, width, CV_8UC(channels));
    return base::RowsBuffer{image.data, image.step};
  };
}

// The image turned upright by its EXIF orientation; the same matrix for
// values other than 2..8.
inline cv::Mat upright(const cv::Mat& image, std::uint32_t orientation) {
  cv::Mat turned;
  return base::write_upright(rows_of(image), orientation, into(turned)) ? turned : image;
}

}  // namespace pelnara::engine
