// Photos the upload tests write: photo-like content (smooth gradients, a
// few edges and fine grain) encoded by OpenCV (camera EXIF comes from
// pelnara/testing/camera_exif.hpp).
#pragma once
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <png.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace pelnara::engine::testing {

// Smooth gradients with fine grain, as most of a photo is (BGR order).
inline cv::Mat smooth_photo(int width, int height, unsigned seed = 7) {
  cv::Mat image(height, width, CV_8UC3);
  cv::RNG rng(seed);
  for (int y = 0; y < height; ++y) {
    auto* row = image.ptr<cv::Vec3b>(y);
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
      for (int c = 0; c < 3; ++c)
        row[x][c] = cv::saturate_cast<std::uint8_t>(110 + 70 * std::sin((4 + c) * u + (3 - c) * v) + rng.gaussian(4));
    }
  }
  return image;
}

// A photo with objects: smooth_photo plus hard, anti-aliased edges.
inline cv::Mat photo_like(int width, int height, unsigned seed = 7) {
  cv::Mat image = smooth_photo(width, height, seed);
  cv::circle(image, {width / 3, height / 2}, std::min(width, height) / 6, {30, 40, 220}, -1, cv::LINE_AA);
  cv::rectangle(image, {width / 2, height / 5}, {width * 4 / 5, height / 2}, {240, 235, 230}, -1, cv::LINE_AA);
  return image;
}

inline std::string jpeg_bytes(const cv::Mat& image, int quality = 90) {
  std::vector<std::uint8_t> out;
  cv::imencode(".jpg", image, out, {cv::IMWRITE_JPEG_QUALITY, quality});
  return {out.begin(), out.end()};
}

// A grey-with-alpha PNG (OpenCV writes no such PNG) of a CV_8UC2 image.
inline std::string grey_alpha_png(const cv::Mat& image) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols), static_cast<png_uint_32>(image.rows), 8,
               PNG_COLOR_TYPE_GRAY_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.rows; ++y) png_write_row(png, image.ptr<std::uint8_t>(y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

inline cv::Mat decode(const std::string& bytes, int flags = cv::IMREAD_UNCHANGED) {
  return cv::imdecode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), flags | cv::IMREAD_IGNORE_ORIENTATION);
}

}  // namespace pelnara::engine::testing
